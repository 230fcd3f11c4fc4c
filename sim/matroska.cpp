#include "sim/matroska.h"

#include <string>

namespace sim {
namespace {

// Matroska's pieces (EBML): an element is its ID, its size as a variable
// length number, then its content.
void putId(std::vector<uint8_t>& out, uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || shift == 0) {
            for (; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(id >> shift));
            return;
        }
}

// Sizes are written in 8 bytes: any frame fits, and the headers are small.
void putSize(std::vector<uint8_t>& out, uint64_t size) {
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(size >> shift));
}

void putElement(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& content) {
    putId(out, id);
    putSize(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

std::vector<uint8_t> bigEndian(uint64_t v, int bytes) {
    std::vector<uint8_t> out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

void putUint(std::vector<uint8_t>& out, uint32_t id, uint64_t v) { putElement(out, id, bigEndian(v, 8)); }

void putString(std::vector<uint8_t>& out, uint32_t id, const std::string& s) {
    putElement(out, id, std::vector<uint8_t>(s.begin(), s.end()));
}

}  // namespace

std::vector<uint8_t> matroskaHeader(int width, int height) {
    std::vector<uint8_t> ebml, info, video, track, tracks, out;
    putUint(ebml, 0x4286, 1);  // EBMLVersion
    putUint(ebml, 0x42F7, 1);  // EBMLReadVersion
    putUint(ebml, 0x42F2, 4);  // EBMLMaxIDLength
    putUint(ebml, 0x42F3, 8);  // EBMLMaxSizeLength
    putString(ebml, 0x4282, "matroska");  // DocType
    putUint(ebml, 0x4287, 4);  // DocTypeVersion
    putUint(ebml, 0x4285, 2);  // DocTypeReadVersion
    putElement(out, 0x1A45DFA3, ebml);
    // The Segment, of a size not known while it is written.
    putId(out, 0x18538067);
    out.insert(out.end(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    putUint(info, 0x2AD7B1, 1000);  // TimestampScale: microseconds
    putString(info, 0x4D80, "globe-demo");  // MuxingApp
    putString(info, 0x5741, "globe-demo");  // WritingApp
    putElement(out, 0x1549A966, info);
    putUint(video, 0xB0, static_cast<uint64_t>(width));   // PixelWidth
    putUint(video, 0xBA, static_cast<uint64_t>(height));  // PixelHeight
    putElement(video, 0x2EB524, {'R', 'G', 'B', 24});     // ColourSpace: rgb24
    putUint(track, 0xD7, 1);  // TrackNumber
    putUint(track, 0x73C5, 1);  // TrackUID
    putUint(track, 0x83, 1);  // TrackType: video
    putString(track, 0x86, "V_UNCOMPRESSED");  // CodecID
    putElement(track, 0xE0, video);
    putElement(tracks, 0xAE, track);
    putElement(out, 0x1654AE6B, tracks);
    return out;
}

std::vector<uint8_t> matroskaFrameHeader(int64_t us, size_t pixelBytes) {
    // A Cluster per frame, at the frame's time: its Timestamp, then one
    // SimpleBlock of track 1 at the cluster's time, a key frame.
    std::vector<uint8_t> timestamp, out;
    putUint(timestamp, 0xE7, static_cast<uint64_t>(us));
    const std::vector<uint8_t> blockHead = {0x81, 0x00, 0x00, 0x80};
    std::vector<uint8_t> block;
    putId(block, 0xA3);
    putSize(block, blockHead.size() + pixelBytes);
    block.insert(block.end(), blockHead.begin(), blockHead.end());
    putId(out, 0x1F43B675);
    putSize(out, timestamp.size() + block.size() + pixelBytes);
    out.insert(out.end(), timestamp.begin(), timestamp.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

}  // namespace sim
