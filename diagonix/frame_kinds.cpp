/*
 * Turns a failed header scan, or a frame's size, into one sentence that says why the input is
 * refused. header_reason works from the HeaderStop left by the scan, and shape_reason returns an
 * empty string when the size passes.
 */
#include "frame_kinds.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Indexed by stop.field. Field 0 and field 4 are answered before any lookup, so only the names at
// 1 to 3 are ever read.
const char *const fields[] = {"P6", "width", "height", "maximum sample value"};

// The kind of file that starts with `first`, when it is a well-known one
// other than a binary PPM: "a PNG file", "a plain PPM (P3)".  Null when the
// bytes tell nothing.
const char *known_kind(const unsigned char *first, size_t n)
{
    struct Signature {
        const char *bytes;
        size_t length;
        const char *kind;
    };
    static const Signature signatures[] = {
        {"\x89PNG", 4, "a PNG file"},
        {"\xff\xd8\xff", 3, "a JPEG file"},
        {"II*\0", 4, "a TIFF file"},
        {"MM\0*", 4, "a TIFF file"},
        {"P1", 2, "a plain PBM bitmap (P1)"},
        {"P2", 2, "a plain PGM greymap (P2)"},
        {"P3", 2, "a plain PPM (P3)"},
        {"P4", 2, "a PBM bitmap (P4)"},
        {"P5", 2, "a PGM greymap (P5)"},
        {"P7", 2, "a PAM file (P7)"},
    };
    // The first signature wins. A signature longer than the bytes gathered is skipped rather than
    // compared.
    for (const Signature &s : signatures)
        if (n >= s.length && memcmp(first, s.bytes, s.length) == 0)
            return s.kind;
    return nullptr;
}

} // namespace

std::string header_reason(const HeaderStop &stop)
{
    if (stop.first_bytes == 0)
        return "It is empty.";
    // Field 0 means the input failed the "P6" test itself.
    if (stop.field == 0) {
        if (const char *kind = known_kind(stop.first, stop.first_bytes))
            return std::string("It is ") + kind + ", not a binary PPM (P6).";
        return "It does not begin with P6, as a binary PPM does.";
    }
    if (stop.byte == '#')
        return "Its header holds a comment line, which diagonix does not read; ppmtoppm writes the frame without it.";
    if (stop.field == 4)
        return "It ends right after its header.";
    // A negative byte is EOF, so the input ended inside the header.
    if (stop.byte < 0)
        return std::string("Its header ends before the ") + fields[stop.field] + ".";
    return std::string("Its header holds no number where the ") + fields[stop.field] + " is due.";
}

std::string shape_reason(int64_t w, int64_t h, int64_t v)
{
    if (w == 0)
        return "Its width is 0.";
    // For example, 100 × 101 passes, while 100 × 102 is refused.
    if (std::abs(w - h) > 1)
        return std::to_string(w) + " \u00d7 " + std::to_string(h) + " is no near-square frame; an upright picture?";
    if (v < 1)
        return "Its maximum sample value is " + std::to_string(v) + "; it must be 1 or more.";
    return {};
}
