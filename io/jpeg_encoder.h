// JPEG encoding of the presented frame with libjpeg-turbo, straight from its BGRA pixels.
//
// The frame is coded in tiles of tile_w x 16 pixels, one restart interval each, so every tile's
// coded bytes depend on its own pixels only. A tile that is black (B = G = R = 0; the fourth byte
// is not coded) takes the bytes coded once for a black tile; the other tiles are coded together
// as one narrow picture whose row pointers point into the frame (no copy; a last MCU row that
// the frame fills only in part is coded apart), and the intervals are joined in frame order. The
// result is byte for byte the JPEG that libjpeg-turbo writes for the whole frame with the same
// settings: baseline, 4:2:0 chroma, standard tables at the given quality, one restart interval per
// tile. The letterbox bars of the presented frame are mostly such black tiles.
//
// A frame may hold a doubled picture in part only as the codec's planes (io/picture_planes.h):
// its whole tiles there are handed to the codec as raw planes, which code to the bytes that the
// picture's pixels would.
//
// The compressor, the tile lists and the buffers are kept across frames. Not thread-safe: one
// encoder per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/frame_area.h"
#include "io/picture_planes.h"

class JpegEncoder {
  public:
    // width must be a multiple of tile_w, tile_w a multiple of 16, height at least 1, and the
    // tiles (width / tile_w times height / 16, rounded up) at most 4093 (JPEG_MAX_DIMENSION / 16).
    // Other sizes make every encode fail.
    JpegEncoder(int width, int height, int quality, int tile_w);
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes a width x height frame of 4-byte pixels (B, G, R, any), rows packed, into jpeg
    // (replacing its contents; its memory is reused). Returns false and leaves jpeg empty when the
    // sizes are invalid or libjpeg-turbo fails.
    bool encode(const uint8_t* bgra, std::vector<uint8_t>& jpeg);
    // The same for a frame whose every pixel outside the content areas is black: the tiles that
    // meet none of them are taken as black without being read.
    bool encode(const uint8_t* bgra, const std::vector<FrameArea>& content,
                std::vector<uint8_t>& jpeg);
    // The same for a frame that may hold a doubled picture as planes in part. The planes' areas
    // must be made of this encoder's tiles and lie within the frame's whole MCU rows; otherwise
    // the encoding fails.
    bool encode(const FrameToEncode& frame, std::vector<uint8_t>& jpeg);

  private:
    struct Compressor;

    // How a tile is coded: as the black tile, from the frame's pixels, or from the planes.
    enum TileKind : uint8_t { kBlack, kPixels, kPlanes };

    bool prepare();
    bool find_black_tile_bytes();
    bool planes_fit(const PicturePlanes& planes) const;
    void classify_tiles(const FrameToEncode& frame);
    bool code_tiles(const FrameToEncode& frame);
    bool code_planes(const PicturePlanes& planes);
    bool take_intervals(std::vector<uint8_t>& into, size_t first, size_t last, bool every_tile,
                        TileKind kind);
    bool join(std::vector<uint8_t>& jpeg);

    int width_, height_, quality_, tile_w_;
    int tiles_across_, tiles_down_;
    bool prepared_ = false;
    std::unique_ptr<Compressor> compressor_;
    std::vector<uint8_t> header_;      // SOI up to the end of the scan header
    std::vector<uint8_t> black_tile_;  // coded bytes of a black tile
    std::vector<TileKind> kinds_;      // per tile, frame order
    struct Bytes {
        const uint8_t* data;
        size_t size;
    };
    std::vector<uint8_t*> rows_;           // row pointers of the picture being coded
    std::vector<uint8_t*> cb_rows_, cr_rows_;  // and of its chroma, when coded from planes
    std::vector<uint8_t> coded_;           // the codec's output for the tiles of whole MCU rows
    std::vector<uint8_t> planes_coded_;    // and for the tiles coded from planes
    std::vector<uint8_t> last_row_coded_;  // and for a last MCU row that the frame fills in part
    std::vector<Bytes> tile_bytes_;        // per coded tile: its interval in one of those
};
