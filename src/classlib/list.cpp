/*
 * Keeps strings in a singly linked list of heap nodes, each holding its own copy of the string,
 * with head, tail and count kept in step by AddTail and RemoveAll. A POSITION is simply the node's
 * address cast, so a caller walks the list by passing the value from GetHeadPosition to GetNext,
 * which advances it, until it comes back null.
 */
#include "classlib/afx.h"

struct CStringList::Node {
    Node* pNext;
    CString data;
};

CStringList::CStringList(INT_PTR) {}

CStringList::~CStringList() { RemoveAll(); }

POSITION CStringList::AddTail(const CString& s) {
    Node* n = new Node{nullptr, s};
    if (m_pTail) m_pTail->pNext = n; else m_pHead = n;
    m_pTail = n;
    ++m_nCount;
    return reinterpret_cast<POSITION>(n);
}

void CStringList::RemoveAll() {
    Node* n = m_pHead;
    while (n) {
        Node* next = n->pNext;
        delete n;
        n = next;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
}

POSITION CStringList::GetHeadPosition() const { return reinterpret_cast<POSITION>(m_pHead); }

CString& CStringList::GetNext(POSITION& pos) {
    Node* n = reinterpret_cast<Node*>(pos);
    pos = reinterpret_cast<POSITION>(n->pNext);
    return n->data;
}

const CString& CStringList::GetNext(POSITION& pos) const {
    Node* n = reinterpret_cast<Node*>(pos);
    pos = reinterpret_cast<POSITION>(n->pNext);
    return n->data;
}

CString& CStringList::GetAt(POSITION pos) { return reinterpret_cast<Node*>(pos)->data; }
const CString& CStringList::GetAt(POSITION pos) const { return reinterpret_cast<Node*>(pos)->data; }
CString& CStringList::GetHead() { return m_pHead->data; }

// Walks nIndex links from the head, so the cost grows with the index; any index outside 0 to count
// minus one gives a null position.
POSITION CStringList::FindIndex(INT_PTR nIndex) const {
    if (nIndex < 0 || nIndex >= m_nCount) return nullptr;
    Node* n = m_pHead;
    while (nIndex-- > 0) n = n->pNext;
    return reinterpret_cast<POSITION>(n);
}
