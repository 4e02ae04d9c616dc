#include "link_server.h"

namespace dfusim {

void LinkServer::Receive(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
    using namespace quenwick::link;
    for (size_t i = 0; i < n; ++i) {
        if (!m_decoder.Push(p[i])) continue;
        quenwick::SetupPacket setup;
        std::vector<uint8_t> data, reply;
        // A damaged request gets no answer: the host's time limit ends it.
        if (m_decoder.IsDamaged() || !DecodeRequest(m_decoder.Frame(), setup, data)) {
            ++m_nDamaged;
            continue;
        }
        Device::Answer answer = m_device.Handle(setup, data, reply);
        if (answer == Device::Answer::Silent) continue;
        bool bStalled = answer == Device::Answer::Stalled;
        if (m_device.DamagesReply()) {
            // The message as it would go, with one bit flipped after its CRC was made.
            std::vector<uint8_t> message;
            message.push_back(bStalled ? kReplyStalled : kReplyDone);
            if (!bStalled) message.insert(message.end(), reply.begin(), reply.end());
            uint16_t crc = Crc16(message.data(), message.size());
            message.push_back(static_cast<uint8_t>(crc));
            message.push_back(static_cast<uint8_t>(crc >> 8));
            message[message.size() / 2] ^= 0x10;
            SlipEncode(message.data(), message.size(), out);
            continue;
        }
        std::vector<uint8_t> frame = EncodeReply(bStalled, reply.data(), reply.size());
        out.insert(out.end(), frame.begin(), frame.end());
    }
}

}  // namespace dfusim
