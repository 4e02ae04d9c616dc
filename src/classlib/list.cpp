#include "classlib/afx.h"

struct CStringList::Node {
    Node* pNext;
    Node* pPrev;
    CString data;
};


CStringList::CStringList(INT_PTR) {}

CStringList::~CStringList() { RemoveAll(); }

POSITION CStringList::AddTail(const CString& s) {
    Node* n = new Node{nullptr, m_pTail, s};
    if (m_pTail) m_pTail->pNext = n; else m_pHead = n;
    m_pTail = n;
    ++m_nCount;
    return reinterpret_cast<POSITION>(n);
}

POSITION CStringList::AddHead(const CString& s) {
    Node* n = new Node{m_pHead, nullptr, s};
    if (m_pHead) m_pHead->pPrev = n; else m_pTail = n;
    m_pHead = n;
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
POSITION CStringList::GetTailPosition() const { return reinterpret_cast<POSITION>(m_pTail); }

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
CString& CStringList::GetTail() { return m_pTail->data; }

POSITION CStringList::FindIndex(INT_PTR nIndex) const {
    if (nIndex < 0 || nIndex >= m_nCount) return nullptr;
    Node* n = m_pHead;
    while (nIndex-- > 0) n = n->pNext;
    return reinterpret_cast<POSITION>(n);
}

POSITION CStringList::Find(const wchar_t* psz, POSITION startAfter) const {
    Node* n = startAfter ? reinterpret_cast<Node*>(startAfter)->pNext : m_pHead;
    for (; n; n = n->pNext)
        if (n->data == psz) return reinterpret_cast<POSITION>(n);
    return nullptr;
}
