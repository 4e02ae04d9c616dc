// The serial link's codec: CRC-16, SLIP framing, requests and replies; and a
// seeded property test that random messages survive the trip and that damage
// never passes as a good reply.
#include <gtest/gtest.h>

#include <random>

#include "wizard/core/serial_link.h"

using namespace quenwick;
using namespace quenwick::link;

namespace {

std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& bytes, std::vector<bool>* pDamaged = nullptr) {
    SlipDecoder d;
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t b : bytes)
        if (d.Push(b)) {
            frames.push_back(d.Frame());
            if (pDamaged) pDamaged->push_back(d.IsDamaged());
        }
    return frames;
}

}  // namespace

TEST(SerialLink, Crc16CheckValue) {
    const char* s = "123456789";
    EXPECT_EQ(0x29B1, Crc16(reinterpret_cast<const uint8_t*>(s), 9));
    EXPECT_EQ(0xFFFF, Crc16(nullptr, 0));
}

TEST(SerialLink, SlipEscapesAndIgnoresNoiseAndEmptyFrames) {
    const uint8_t payload[] = {0x01, 0xC0, 0xDB, 0x02, 0xDC, 0xDD};
    std::vector<uint8_t> frame;
    SlipEncode(payload, sizeof payload, frame);
    EXPECT_EQ((std::vector<uint8_t>{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xDC, 0xDD, 0xC0}), frame);

    // Noise before the first END, an empty frame, then the frame twice back to back.
    std::vector<uint8_t> line = {0x55, 0x66, 0xC0, 0xC0, 0xC0};
    line.insert(line.end(), frame.begin(), frame.end());
    line.insert(line.end(), frame.begin() + 1, frame.end());  // shares the END before it
    auto frames = Frames(line);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + sizeof payload), frames[0]);
    EXPECT_EQ(frames[0], frames[1]);
}

TEST(SerialLink, BadEscapeAndOverlongFramesAreDamaged) {
    std::vector<bool> damaged;
    auto frames = Frames({0xC0, 0x01, 0xDB, 0x02, 0xC0}, &damaged);
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(damaged[0]);

    SlipDecoder d(4);
    bool bDone = false;
    for (uint8_t b : {0xC0, 1, 2, 3, 4, 5, 6, 0xC0}) bDone = d.Push(static_cast<uint8_t>(b));
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(d.IsDamaged());
    EXPECT_LE(d.Frame().size(), 4u);
}

TEST(SerialLink, RequestLayout) {
    SetupPacket s{0x21, 1, 0x0302, 0x0000, 2};
    const uint8_t data[] = {0xAA, 0xC0};
    auto frame = EncodeRequest(s, data);
    auto frames = Frames(frame);
    ASSERT_EQ(1u, frames.size());
    const std::vector<uint8_t>& p = frames[0];
    ASSERT_EQ(12u, p.size());
    EXPECT_EQ((std::vector<uint8_t>{0x21, 0x01, 0x02, 0x03, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xC0}),
              std::vector<uint8_t>(p.begin(), p.begin() + 10));
    uint16_t crc = Crc16(p.data(), 10);
    EXPECT_EQ(crc & 0xFF, p[10]);
    EXPECT_EQ(crc >> 8, p[11]);
}

TEST(SerialLink, RepliesThatDoNotMatchTheRequestAreDamaged) {
    SetupPacket in{0xA1, 3, 0, 0, 6};
    SetupPacket out{0x21, 1, 0, 0, 4};
    uint8_t buf[16];
    size_t n = 0;
    const uint8_t seven[7] = {};
    auto decode = [&](const std::vector<uint8_t>& frame, const SetupPacket& s) {
        return DecodeReply(Frames(frame)[0], s, buf, n);
    };
    EXPECT_EQ(TransferStatus::Damaged, decode(EncodeReply(false, seven, 7), in));  // more than wLength
    EXPECT_EQ(TransferStatus::Damaged, decode(EncodeReply(false, seven, 1), out)); // data on an OUT reply
    EXPECT_EQ(TransferStatus::Stalled, decode(EncodeReply(true, nullptr, 0), in));
    EXPECT_EQ(TransferStatus::Ok, decode(EncodeReply(false, seven, 3), in));
    EXPECT_EQ(3u, n);
    std::vector<uint8_t> other = {0x02, 0, 0};  // a status byte that means nothing
    uint16_t crc = Crc16(other.data(), 1);
    other[1] = static_cast<uint8_t>(crc);
    other[2] = static_cast<uint8_t>(crc >> 8);
    std::vector<uint8_t> frame;
    SlipEncode(other.data(), other.size(), frame);
    EXPECT_EQ(TransferStatus::Damaged, decode(frame, in));
}

// Random requests and replies round-trip; one flipped bit, a lost byte or a
// cut-off frame never yields a good reply with other data.
TEST(SerialLink, PropertyRoundTripAndDamageDetected) {
    std::mt19937 rng(20261213);
    auto byte = [&] {
        // Plenty of the bytes that need escaping.
        unsigned r = rng() % 8;
        return static_cast<uint8_t>(r == 0 ? 0xC0 : r == 1 ? 0xDB : rng());
    };
    int nDamageTrials = 0;
    for (int round = 0; round < 1500; ++round) {
        SetupPacket s;
        s.bmRequestType = (rng() & 1) ? 0xA1 : 0x21;
        s.bRequest = byte();
        s.wValue = static_cast<uint16_t>(rng());
        s.wIndex = static_cast<uint16_t>(rng());
        s.wLength = static_cast<uint16_t>(rng() % 300);
        std::vector<uint8_t> data(s.wLength);
        for (auto& b : data) b = byte();

        // The request, as the device reads it.
        auto frames = Frames(EncodeRequest(s, data.data()));
        ASSERT_EQ(1u, frames.size());
        SetupPacket got;
        std::vector<uint8_t> gotData;
        ASSERT_TRUE(DecodeRequest(frames[0], got, gotData));
        EXPECT_TRUE(s.bmRequestType == got.bmRequestType && s.bRequest == got.bRequest && s.wValue == got.wValue &&
                    s.wIndex == got.wIndex && s.wLength == got.wLength);
        EXPECT_EQ(IsDeviceToHost(s) ? std::vector<uint8_t>() : data, gotData);

        // The reply, as the host reads it.
        size_t nReply = IsDeviceToHost(s) ? rng() % (s.wLength + 1u) : 0;
        std::vector<uint8_t> reply(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(nReply));
        bool bStalled = rng() % 10 == 0;
        std::vector<uint8_t> frame = EncodeReply(bStalled, reply.data(), reply.size());
        std::vector<uint8_t> buf(s.wLength + 1u);
        size_t n = 0;
        auto one = Frames(frame);
        ASSERT_EQ(1u, one.size());
        TransferStatus e = DecodeReply(one[0], s, buf.data(), n);
        if (bStalled) {
            EXPECT_EQ(TransferStatus::Stalled, e);
        } else {
            ASSERT_EQ(TransferStatus::Ok, e);
            EXPECT_EQ(reply, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
        }

        // Damage: a flipped bit, a lost byte, or the frame cut short.
        std::vector<uint8_t> bad = frame;
        size_t at = 1 + rng() % (bad.size() - 2);
        switch (rng() % 3) {
        case 0: bad[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 2: bad.resize(at); bad.push_back(0xC0); break;
        }
        ++nDamageTrials;
        std::vector<bool> damaged;
        for (const auto& f : Frames(bad, &damaged)) {
            n = 0;
            TransferStatus d = DecodeReply(f, s, buf.data(), n);
            bool bSame = (d == TransferStatus::Stalled && bStalled) ||
                         (d == TransferStatus::Ok && !bStalled &&
                          std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)) == reply);
            // A frame that still decodes must be the very reply (a flip in the
            // closing END only splits nothing off).
            EXPECT_TRUE(d == TransferStatus::Damaged || bSame) << "round " << round;
        }
    }
    EXPECT_EQ(1500, nDamageTrials);
}
