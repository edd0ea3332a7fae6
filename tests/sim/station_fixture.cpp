/*
 * Plays the host's side of two ways to load a programmer into a simulated phone. In ServeSahara
 * the phone leads: it asks for pieces of an image, such as one built by Programmer, and the host
 * answers and records each request until the phone ends the transfer. In StartDmssProgrammer the
 * host leads: it writes a body to an address, then tells the phone to run from there.
 */
#include "station_fixture.h"

namespace simtest {

// The five header words overwrite only the first 20 random bytes, which puts bodyLength at offset
// 16; bytes 20 to 39 stay random. A bodyLength of 1000 gives an image of 1040 bytes.
host::Bytes Programmer(std::uint32_t imageId, std::size_t bodyLength, std::uint32_t seed) {
    host::Bytes image = host::RandomBytes(40 + bodyLength, seed);
    host::Bytes head = host::Words({imageId, 3, 0, 0, static_cast<std::uint32_t>(bodyLength)});
    std::copy(head.begin(), head.end(), image.begin());
    return image;
}

SaharaTranscript ServeSahara(host::Serial& port, const host::Bytes& image, bool readHello) {
    SaharaTranscript t;
    // With readHello false, helloOk stays false even when the transfer succeeds.
    if (readHello) {
        host::Bytes hello = port.Read(48, 3000);
        t.helloOk = hello.size() == 48 && host::Word(hello, 0) == 1 && host::Word(hello, 1) == 48;
        if (!t.helloOk)
            return t;
    }
    port.Write(host::Words({2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (int guard = 0; guard < 100000; ++guard) {
        host::Bytes head = port.Read(8, 2000);
        if (head.size() < 8)
            return t;
        std::uint32_t command = host::Word(head, 0), length = host::Word(head, 1);
        host::Bytes rest = port.Read(length - 8, 2000);
        if (command == 3 && rest.size() == 12) {
            std::uint32_t offset = host::Word(rest, 1), count = host::Word(rest, 2);
            t.ids.push_back(host::Word(rest, 0));
            t.requests.emplace_back(offset, count);
            host::Bytes chunk(count, 0);
            // The phone gets exactly count bytes, zero-filled past the image's end: offset 1000,
            // count 100 on 1040 bytes sends 40 real bytes and 60 zeros.
            for (std::uint32_t i = 0; i < count && offset + i < image.size(); ++i) {
                chunk[i] = image[offset + i];
            }
            port.Write(chunk);
        } else if (command == 1 && !readHello) {
            continue;  // the Hello an earlier opener left owed may still come
        } else if (command == 4 && rest.size() == 8) {
            t.ended = true;
            t.endStatus = host::Word(rest, 1);
            break;
        } else {
            return t;
        }
    }
    port.Write(host::Words({5, 8}));
    host::Bytes done = port.Read(12, 2000);
    t.doneAnswered = done.size() == 12 && host::Word(done, 0) == 6 && host::Word(done, 1) == 12;
    return t;
}

bool StartDmssProgrammer(host::Serial& port, std::uint32_t address) {
    host::Bytes body = host::RandomBytes(100, 9);
    host::Bytes write{0x0F,
                      static_cast<std::uint8_t>(address >> 24),
                      static_cast<std::uint8_t>(address >> 16),
                      static_cast<std::uint8_t>(address >> 8),
                      static_cast<std::uint8_t>(address),
                      0x00,
                      100};
    host::Append(write, body);
    auto ack = port.Exchange(write);
    host::Bytes go{0x05, write[1], write[2], write[3], write[4]};
    auto started = port.Exchange(go);
    return ack && *ack == host::Bytes{0x02} && started && *started == host::Bytes{0x02};
}

}  // namespace simtest
