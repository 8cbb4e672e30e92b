// libFuzzer target: the read-only guard must give the same output however the stream is cut,
// and that output must match a plain whole-buffer reading of the frame rules.
#include "services/read_only_tunnel_guard.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

bool isWriteCode(unsigned char code)
{
    return code == 5 || code == 6 || code == 15 || code == 16 || code == 22 || code == 23;
}

// The rules written out as simply as possible, for the whole stream at once.
std::vector<unsigned char> reference(const std::vector<unsigned char> &in, std::vector<unsigned char> &held)
{
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i < in.size()) {
        if (i + 1 < in.size() && in[i] == 0x59 && in[i + 1] == 0x59) {
            if (in.size() - i < 8)
                break;
            const size_t length = size_t(in[i + 4]) << 8 | in[i + 5];
            if (length < 2 || length + 6 > 4096) {
                out.push_back(in[i]);
                out.push_back(in[i + 1]);
                i += 2;
                continue;
            }
            if (in.size() - i < length + 6)
                break;
            const bool write = length + 6 >= 28 && in[i + 7] == 2 && isWriteCode(in[i + 27]);
            if (!write)
                out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + length + 6));
            i += length + 6;
            continue;
        }
        if (i + 1 == in.size() && in[i] == 0x59)
            break;
        out.push_back(in[i++]);
    }
    held.assign(in.begin() + long(i), in.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte seeds the chunk sizes; the rest is the stream.
    const unsigned seed = data[0];
    const std::vector<unsigned char> stream(data + 1, data + size);

    std::vector<unsigned char> held;
    const std::vector<unsigned char> expected = reference(stream, held);

    brenvo::ReadOnlyTunnelGuard guard;
    QByteArray output;
    size_t at = 0;
    unsigned step = seed;
    while (at < stream.size()) {
        step = step * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(1 + (step >> 16) % 64, stream.size() - at);
        output += guard.filter(QByteArray(reinterpret_cast<const char *>(stream.data() + at), qsizetype(chunk)), true).bytes;
        at += chunk;
    }
    if (output.size() != qsizetype(expected.size())
        || !std::equal(expected.begin(), expected.end(), reinterpret_cast<const unsigned char *>(output.constData())))
        std::abort();
    if (guard.pendingSize() != qsizetype(held.size()) || guard.pendingSize() >= brenvo::ReadOnlyTunnelGuard::kMaxFrameSize)
        std::abort();
    return 0;
}
