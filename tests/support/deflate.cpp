/*
 * Compresses the whole input with a single deflate call into a buffer sized beforehand.
 */
#include "support/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace support {

std::string deflate_bytes(std::string_view bytes, DeflateOptions options) {
    z_stream zs{};
    if (deflateInit2(&zs, options.level, Z_DEFLATED, options.window_bits, options.mem_level, options.strategy) !=
        Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return {};
    }
    // deflateBound gives the worst-case size for these settings, so one Z_FINISH call has room to
    // end the stream, and any result but Z_STREAM_END fails the test.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish: " << rc;
    // Drops the unused tail of the worst-case buffer.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace support
