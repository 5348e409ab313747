/*
 * Encoders append big-endian fields to a string that the caller owns, and a cursor takes the same
 * fields back out of a received string in the order they were written. The larger encoders and
 * reads are built from the integer ones, so byte order and bounds checks each live in one place.
 * The cursor moves forward only, so fields must be read in wire order.
 */
#pragma once

// The SFTP version 3 wire format, shared by the client and its bulk loops:
// packet types, flag bits, the encoders and a reader of replies that turns
// any overrun into a malformed reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ssh/sftp_client.h"

namespace tv::sftp::wire {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_READLINK = 19,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

// Each bit announces a field or pair of fields in an attribute block. The fields follow the flag
// word in the order of these constants.
enum : uint32_t {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_ACMODTIME = 8,
    ATTR_EXTENDED = 0x80000000,
};

enum : uint32_t {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_APPEND = 4,
    OPEN_CREAT = 8,
    OPEN_TRUNC = 0x10,
    OPEN_EXCL = 0x20,
};

inline void put_u8(std::string& out, uint8_t v) {
    out += static_cast<char>(v);
}
// Highest byte first: 258 is appended as 00 00 01 02.
inline void put_u32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}
inline void put_u64(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}
// A length prefix and no terminator, so zero bytes inside the text survive: "abc" becomes 00 00 00
// 03 61 62 63.
inline void put_str(std::string& out, std::string_view v) {
    put_u32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
}

// The flag word precedes the fields it announces, so it is worked out first. The ids and the times
// share one bit per pair: a uid without a gid is left out entirely. With nothing set the block is
// four zero bytes.
inline void put_attrs(std::string& out, const Attributes& a) {
    uint32_t flags = 0;
    if (a.size) flags |= ATTR_SIZE;
    if (a.uid && a.gid) flags |= ATTR_UIDGID;
    if (a.permissions) flags |= ATTR_PERMISSIONS;
    if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
    put_u32(out, flags);
    if (flags & ATTR_SIZE) put_u64(out, *a.size);
    if (flags & ATTR_UIDGID) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (flags & ATTR_PERMISSIONS) put_u32(out, *a.permissions);
    if (flags & ATTR_ACMODTIME) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

// Reads the wire format; any overrun is a malformed reply.
struct Reader {
    // Held by reference: the text must outlive the reader.
    const std::string& s;
    size_t pos = 0;
    void need(size_t n) const {
        if (pos + n > s.size()) throw SFTPError::malformed("malformed SFTP reply");
    }
    uint8_t u8() {
        need(1);
        return static_cast<uint8_t>(s[pos++]);
    }
    uint32_t u32() {
        need(4);
        uint32_t v = 0;
        // The unsigned cast stops a byte such as 0x80 from being sign-extended over the bytes
        // already read.
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(s[pos++]);
        return v;
    }
    uint64_t u64() {
        // The high half is read in its own statement: two reads in one expression would have no
        // fixed order.
        const uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str() { return std::string(view()); }
    // Valid while the text read lives.
    std::string_view view() {
        const uint32_t n = u32();
        need(n);
        const std::string_view v = std::string_view(s).substr(pos, n);
        pos += n;
        return v;
    }
    Attributes attrs() {
        Attributes a;
        const uint32_t flags = u32();
        if (flags & ATTR_SIZE) a.size = u64();
        if (flags & ATTR_UIDGID) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & ATTR_PERMISSIONS) a.permissions = u32();
        if (flags & ATTR_ACMODTIME) {
            a.atime = u32();
            a.mtime = u32();
        }
        // Extended pairs are read and dropped, which leaves the position at whatever follows the
        // block. A count larger than the data ends in the malformed error when the bytes run out.
        if (flags & ATTR_EXTENDED) {
            const uint32_t count = u32();
            for (uint32_t i = 0; i < count; ++i) {
                str();
                str();
            }
        }
        return a;
    }
};

// A payload of one string: a path or a handle.
inline std::string payload_of(std::string_view text) {
    std::string p;
    put_str(p, text);
    return p;
}

}  // namespace tv::sftp::wire
