/*
 * Turns the panel's pixels and a list of bus writes into bytes or text in memory, opening no file.
 * The scaled conversion widens the unscaled one's result, and both give the packed three-byte
 * pixels that the PNG encoder takes. The functions share no state.
 */
#include "sim/panel_image.h"

#include <png.h>

#include <algorithm>

#include "panel/rgb888.h"

namespace sim {

std::vector<uint8_t> panelDump(const Panel& panel) {
    std::vector<uint8_t> out(Panel::PIXELS * 2);
    const uint16_t* px = panel.pixels();
    for (int i = 0; i < Panel::PIXELS; ++i) {
        // Low byte first whatever the host's byte order: 0xF81F is stored as 1F F8.
        out[2 * i] = static_cast<uint8_t>(px[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
    }
    return out;
}

std::vector<uint8_t> panelRgb888(const Panel& panel) {
    std::vector<uint8_t> out(Panel::PIXELS * 3);
    rgb888::convert(panel.pixels(), Panel::PIXELS, out.data(), false);
    return out;
}

std::vector<uint8_t> panelRgb888(const Panel& panel, int scale) {
    std::vector<uint8_t> one = panelRgb888(panel);
    if (scale <= 1)
        return one;
    // Rows have no padding: 220 * 3 * 3 = 1980 bytes at scale 3. The cast makes the products
    // size_t, not int.
    const size_t rowBytes = static_cast<size_t>(Panel::WIDTH) * scale * 3;
    std::vector<uint8_t> out(rowBytes * Panel::HEIGHT * scale);
    for (int y = 0; y < Panel::HEIGHT; ++y) {
        // One widened row, then its copies below it.
        uint8_t* row = &out[static_cast<size_t>(y) * scale * rowBytes];
        const uint8_t* from = &one[static_cast<size_t>(y) * Panel::WIDTH * 3];
        // At scale 2, panel pixel 1 fills output pixels 2 and 3, bytes 6 to 11 of the row.
        for (int x = 0; x < Panel::WIDTH; ++x)
            for (int k = 0; k < scale; ++k)
                for (int c = 0; c < 3; ++c)
                    row[(x * scale + k) * 3 + c] = from[x * 3 + c];
        for (int k = 1; k < scale; ++k)
            std::copy(row, row + rowBytes, row + k * rowBytes);
    }
    return out;
}

namespace {

// libpng delivers the stream in pieces; each goes on the end of the vector set as its io pointer.
void appendBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void noFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> encodePng(const uint8_t* rgb, int width, int height) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return out;
    png_infop info = png_create_info_struct(png);
    // A libpng error in the calls below jumps back here; out may then hold part of a PNG, so an
    // empty vector is returned instead.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string busTrace(const std::vector<uint32_t>& writes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Seven characters a line: letter, space, four digits, newline.
    out.reserve(writes.size() * 7);
    for (uint32_t w : writes) {
        out += (w & Panel::DATA_FLAG) ? 'D' : 'C';
        out += ' ';
        // Highest digit first, from the low 16 bits only: 0x1F0A gives 1f0a.
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(w >> shift) & 0xF];
        out += '\n';
    }
    return out;
}

}  // namespace sim
