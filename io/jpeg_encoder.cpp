#include "io/jpeg_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h uses size_t and FILE without including their headers.
#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int kMcuRows = 16;  // 4:2:0: one MCU is 16 x 16 pixels
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kFirstRestart = 0xD0;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfFrame = 0xC0;
constexpr uint8_t kStartOfScan = 0xDA;

// Offset just past the marker segment of type `type` in a JPEG that starts with SOI, or 0 when
// there is none before the scan. `segment` receives the segment's start (after its marker).
size_t end_of_segment(const std::vector<uint8_t>& jpeg, size_t size, uint8_t type,
                      size_t& segment) {
    size_t at = 2;  // past SOI
    while (at + 4 <= size && jpeg[at] == kMarker) {
        const uint8_t marker = jpeg[at + 1];
        const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        segment = at + 2;
        const size_t end = at + 2 + length;
        if (end > size) return 0;
        if (marker == type) return end;
        if (marker == kStartOfScan) return 0;
        at = end;
    }
    return 0;
}

}  // namespace

// libjpeg-turbo's compressor with an error handler that returns to the caller instead of ending
// the process, and a destination that writes into a vector that keeps its memory.
struct JpegEncoder::Compressor {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_destination_mgr destination{};
    std::jmp_buf on_error;
    std::vector<uint8_t>* out = nullptr;
    size_t out_size = 0;
    bool created = false;  // creation itself can fail for want of memory

    Compressor() {
        cinfo.err = jpeg_std_error(&errors);
        errors.error_exit = [](j_common_ptr c) {
            auto* self = static_cast<Compressor*>(c->client_data);
            std::longjmp(self->on_error, 1);
        };
        errors.output_message = [](j_common_ptr) {};  // failures are reported by the result
        cinfo.client_data = this;
        if (setjmp(on_error)) return;
        jpeg_create_compress(&cinfo);
        created = true;
        destination.init_destination = [](j_compress_ptr c) {
            auto* self = static_cast<Compressor*>(c->client_data);
            if (self->out->empty() && !self->grow(size_t{1} << 18)) ERREXIT(c, JERR_OUT_OF_MEMORY);
            c->dest->next_output_byte = self->out->data();
            c->dest->free_in_buffer = self->out->size();
        };
        destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto* self = static_cast<Compressor*>(c->client_data);
            const size_t used = self->out->size();
            if (!self->grow(2 * used)) ERREXIT(c, JERR_OUT_OF_MEMORY);
            c->dest->next_output_byte = self->out->data() + used;
            c->dest->free_in_buffer = self->out->size() - used;
            return TRUE;
        };
        destination.term_destination = [](j_compress_ptr c) {
            auto* self = static_cast<Compressor*>(c->client_data);
            self->out_size = self->out->size() - c->dest->free_in_buffer;
        };
        cinfo.dest = &destination;
    }
    ~Compressor() {
        if (created) jpeg_destroy_compress(&cinfo);
    }

    // The vector's size is its usable capacity; out_size tells how much a run wrote.
    bool grow(size_t size) {
        try {
            out->resize(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Codes a picture of width x rows pixels given by row pointers, one restart interval per
    // tile_w pixels. Nothing here has a destructor, so returning through longjmp skips none.
    bool code(uint8_t** row_pointers, int width, int rows, int tile_w, int quality,
              std::vector<uint8_t>& into) {
        if (!created) return false;
        if (setjmp(on_error)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        start(width, rows, tile_w, quality, JCS_EXT_BGRX, 4, into);
        while (cinfo.next_scanline < cinfo.image_height) {
            jpeg_write_scanlines(&cinfo, row_pointers + cinfo.next_scanline,
                                 cinfo.image_height - cinfo.next_scanline);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }

    // The same from 4:2:0 planes: rows luma rows and rows / 2 rows of each chroma, rows a
    // multiple of 16. The codec skips its colour conversion and subsampling.
    bool code_planes(uint8_t** y_rows, uint8_t** cb_rows, uint8_t** cr_rows, int width, int rows,
                     int tile_w, int quality, std::vector<uint8_t>& into) {
        if (!created) return false;
        if (setjmp(on_error)) {
            jpeg_abort_compress(&cinfo);
            return false;
        }
        start(width, rows, tile_w, quality, JCS_YCbCr, 3, into);
        for (int row = 0; row < rows; row += kMcuRows) {
            JSAMPARRAY planes[3] = {y_rows + row, cb_rows + row / 2, cr_rows + row / 2};
            jpeg_write_raw_data(&cinfo, planes, kMcuRows);
        }
        jpeg_finish_compress(&cinfo);
        return true;
    }

  private:
    void start(int width, int rows, int tile_w, int quality, J_COLOR_SPACE space, int components,
               std::vector<uint8_t>& into) {
        out = &into;
        out_size = 0;
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(rows);
        cinfo.input_components = components;
        cinfo.in_color_space = space;
        jpeg_set_defaults(&cinfo);  // 4:2:0, accurate integer DCT, standard Huffman tables
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.restart_interval = static_cast<unsigned int>(tile_w / kMcuRows);
        cinfo.raw_data_in = space == JCS_YCbCr ? TRUE : FALSE;
        jpeg_start_compress(&cinfo, TRUE);
    }
};

JpegEncoder::JpegEncoder(int width, int height, int quality, int tile_w)
    : width_(width),
      height_(height),
      quality_(quality),
      tile_w_(tile_w),
      tiles_across_(tile_w > 0 ? width / tile_w : 0),
      tiles_down_((height + kMcuRows - 1) / kMcuRows),
      compressor_(std::make_unique<Compressor>()) {}

JpegEncoder::~JpegEncoder() = default;

bool JpegEncoder::encode(const uint8_t* bgra, std::vector<uint8_t>& jpeg) {
    return encode(bgra, {FrameArea{0, 0, width_, height_}}, jpeg);
}

bool JpegEncoder::encode(const uint8_t* bgra, const std::vector<FrameArea>& content,
                         std::vector<uint8_t>& jpeg) {
    return encode(FrameToEncode{bgra, &content, nullptr}, jpeg);
}

bool JpegEncoder::encode(const FrameToEncode& frame, std::vector<uint8_t>& jpeg) {
    jpeg.clear();
    if (!prepare() || frame.bgra == nullptr || frame.content == nullptr) return false;
    if (frame.planes != nullptr && !planes_fit(*frame.planes)) return false;
    classify_tiles(frame);
    return code_tiles(frame) && join(jpeg);
}

// On first use: the frame's header and the bytes of a black tile, from one black tile coded
// alone with the frame's sizes written into its header.
bool JpegEncoder::prepare() {
    if (prepared_) return true;
    if (tile_w_ <= 0 || tile_w_ % kMcuRows != 0 || width_ <= 0 || width_ % tile_w_ != 0 ||
        height_ <= 0 || height_ > JPEG_MAX_DIMENSION || width_ > JPEG_MAX_DIMENSION)
        return false;
    // The stacked picture of coded tiles must stay within the format's largest height.
    if (static_cast<long>(tiles_across_) * tiles_down_ * kMcuRows > JPEG_MAX_DIMENSION)
        return false;
    if (!find_black_tile_bytes()) return false;
    kinds_.resize(static_cast<size_t>(tiles_across_) * tiles_down_);
    tile_bytes_.resize(kinds_.size());
    rows_.reserve(kinds_.size() * kMcuRows);
    prepared_ = true;
    return true;
}

bool JpegEncoder::find_black_tile_bytes() {
    std::vector<uint8_t> black_row(static_cast<size_t>(tile_w_) * 4, 0);
    std::vector<uint8_t*> rows(kMcuRows, black_row.data());
    std::vector<uint8_t> coded;
    if (!compressor_->code(rows.data(), tile_w_, kMcuRows, tile_w_, quality_, coded)) return false;
    const size_t size = compressor_->out_size;
    size_t sof = 0, sos = 0;
    const size_t sof_end = end_of_segment(coded, size, kStartOfFrame, sof);
    const size_t scan = end_of_segment(coded, size, kStartOfScan, sos);
    if (sof_end == 0 || scan == 0 || size < scan + 2) return false;
    header_.assign(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(scan));
    // Start of frame: length (2), precision (1), height (2), width (2).
    header_[sof + 3] = static_cast<uint8_t>(height_ >> 8);
    header_[sof + 4] = static_cast<uint8_t>(height_ & 0xFF);
    header_[sof + 5] = static_cast<uint8_t>(width_ >> 8);
    header_[sof + 6] = static_cast<uint8_t>(width_ & 0xFF);
    // One interval: everything between the scan header and the end-of-image marker.
    black_tile_.assign(coded.begin() + static_cast<std::ptrdiff_t>(scan),
                       coded.begin() + static_cast<std::ptrdiff_t>(size - 2));
    return true;
}

// The planes' areas consist of whole tiles of this encoder inside the picture and the frame's whole
// MCU rows, and the planes are there.
bool JpegEncoder::planes_fit(const PicturePlanes& planes) const {
    const FrameArea frame{0, 0, width_, height_ / kMcuRows * kMcuRows};
    const auto whole_tiles = [&](const FrameArea& a) {
        return a.x % tile_w_ == 0 && a.w % tile_w_ == 0 && a.y % kMcuRows == 0 &&
               a.h % kMcuRows == 0;
    };
    const auto inside = [](const FrameArea& a, const FrameArea& b) {
        return a.intersection(b).w == a.w && a.intersection(b).h == a.h;
    };
    const FrameArea& in = planes.only_here;
    if (in.empty()) return true;
    return planes.y != nullptr && planes.cb != nullptr && planes.cr != nullptr &&
           planes.area.x % 2 == 0 && planes.area.y % 2 == 0 && whole_tiles(in) &&
           inside(in, planes.area) && inside(in, frame) &&
           std::all_of(planes.also_in_frame.begin(), planes.also_in_frame.end(), whole_tiles);
}

void JpegEncoder::classify_tiles(const FrameToEncode& frame) {
    const size_t stride = static_cast<size_t>(width_) * 4;
    const PicturePlanes* planes = frame.planes;
    const std::vector<FrameArea>& content = *frame.content;
    for (int ty = 0; ty < tiles_down_; ++ty)
        for (int tx = 0; tx < tiles_across_; ++tx) {
            const int rows = std::min(kMcuRows, height_ - ty * kMcuRows);
            const FrameArea tile{tx * tile_w_, ty * kMcuRows, tile_w_, rows};
            TileKind& kind = kinds_[static_cast<size_t>(ty) * tiles_across_ + tx];
            if (planes != nullptr && tile.meets(planes->only_here) &&
                std::none_of(planes->also_in_frame.begin(), planes->also_in_frame.end(),
                             [&](const FrameArea& a) { return a.meets(tile); })) {
                kind = kPlanes;
                continue;
            }
            const bool may_hold_colour = std::any_of(
                content.begin(), content.end(), [&](const FrameArea& a) { return a.meets(tile); });
            bool black = true;
            for (int r = 0; may_hold_colour && black && r < rows; ++r) {
                const uint8_t* p = frame.bgra + static_cast<size_t>(ty * kMcuRows + r) * stride +
                                   static_cast<size_t>(tx) * tile_w_ * 4;
                uint32_t colour = 0;
                for (int x = 0; x < tile_w_; ++x) {
                    uint32_t pixel;
                    std::memcpy(&pixel, p + 4 * x, 4);
                    colour |= pixel;
                }
                // The OR keeps each byte in its place: B, G and R are the first three in memory.
                uint8_t channels[4];
                std::memcpy(channels, &colour, 4);
                black = (channels[0] | channels[1] | channels[2]) == 0;
            }
            kind = black ? kBlack : kPixels;
        }
}

// Tiles that are not black, in up to three runs of the codec. The pixel tiles of whole MCU rows
// are stacked as one picture tile_w wide, and so are the plane tiles. A last MCU row that the frame
// fills only in part is coded on its own, full width and as high as the frame leaves it, so that
// the codec extends it downwards as it does at the bottom of the whole frame (it repeats the last
// row of luma and the last row of subsampled chroma, which row pointers cannot express).
bool JpegEncoder::code_tiles(const FrameToEncode& frame) {
    const size_t stride = static_cast<size_t>(width_) * 4;
    // libjpeg-turbo takes rows as writable pointers but only reads them.
    auto row = [&](int y, int tx) {
        return const_cast<uint8_t*>(frame.bgra) + static_cast<size_t>(y) * stride +
               static_cast<size_t>(tx) * tile_w_ * 4;
    };
    const int whole_rows = height_ / kMcuRows;
    const size_t whole_row_tiles = static_cast<size_t>(whole_rows) * tiles_across_;
    rows_.clear();
    for (size_t t = 0; t < whole_row_tiles; ++t) {
        if (kinds_[t] != kPixels) continue;
        const int ty = static_cast<int>(t) / tiles_across_;
        const int tx = static_cast<int>(t) % tiles_across_;
        for (int r = 0; r < kMcuRows; ++r) rows_.push_back(row(ty * kMcuRows + r, tx));
    }
    if (!rows_.empty() &&
        !(compressor_->code(rows_.data(), tile_w_, static_cast<int>(rows_.size()), tile_w_,
                            quality_, coded_) &&
          take_intervals(coded_, 0, whole_row_tiles, false, kPixels)))
        return false;
    if (frame.planes != nullptr && !code_planes(*frame.planes)) return false;

    const int part_rows = height_ - whole_rows * kMcuRows;
    const bool part_row_coded =
        part_rows > 0 && std::any_of(kinds_.begin() + static_cast<std::ptrdiff_t>(whole_row_tiles),
                                     kinds_.end(), [](TileKind k) { return k != kBlack; });
    if (!part_row_coded) return true;
    rows_.clear();
    for (int r = 0; r < part_rows; ++r) rows_.push_back(row(whole_rows * kMcuRows + r, 0));
    return compressor_->code(rows_.data(), width_, part_rows, tile_w_, quality_,
                             last_row_coded_) &&
           take_intervals(last_row_coded_, whole_row_tiles, kinds_.size(), true, kPixels);
}

// The plane tiles stacked as one picture: a tile's luma row for frame row y is the planes' row
// (y - area.y) / 2, its chroma rows those of the frame's even rows.
bool JpegEncoder::code_planes(const PicturePlanes& planes) {
    const FrameArea& area = planes.area;
    const size_t chroma_w = static_cast<size_t>(area.w) / 2;
    rows_.clear();
    cb_rows_.clear();
    cr_rows_.clear();
    for (size_t t = 0; t < kinds_.size(); ++t) {
        if (kinds_[t] != kPlanes) continue;
        const int y0 = static_cast<int>(t) / tiles_across_ * kMcuRows - area.y;
        const int x0 = static_cast<int>(t) % tiles_across_ * tile_w_ - area.x;
        for (int r = 0; r < kMcuRows; ++r)
            rows_.push_back(const_cast<uint8_t*>(planes.y) +
                            static_cast<size_t>((y0 + r) / 2) * area.w + x0);
        for (int r = 0; r < kMcuRows; r += 2) {
            const size_t at = static_cast<size_t>((y0 + r) / 2) * chroma_w + x0 / 2;
            cb_rows_.push_back(const_cast<uint8_t*>(planes.cb) + at);
            cr_rows_.push_back(const_cast<uint8_t*>(planes.cr) + at);
        }
    }
    if (rows_.empty()) return true;
    return compressor_->code_planes(rows_.data(), cb_rows_.data(), cr_rows_.data(), tile_w_,
                                    static_cast<int>(rows_.size()), tile_w_, quality_,
                                    planes_coded_) &&
           take_intervals(planes_coded_, 0, kinds_.size(), false, kPlanes);
}

// Hands the intervals of a run's output `into`, in order, to the tiles first..last: to those of
// the given kind, or to every one.
bool JpegEncoder::take_intervals(std::vector<uint8_t>& into, size_t first, size_t last,
                                 bool every_tile, TileKind kind) {
    const size_t size = compressor_->out_size;
    size_t sos = 0;
    size_t start = end_of_segment(into, size, kStartOfScan, sos);
    if (start == 0) return false;
    size_t t = first;
    const auto skip = [&] {
        while (t < last && !every_tile && kinds_[t] != kind) ++t;
    };
    auto next_tile = [&](size_t end) {
        skip();
        if (t == last) return false;
        tile_bytes_[t++] = {into.data() + start, end - start};
        return true;
    };
    for (size_t at = start; at + 1 < size; ++at) {
        if (into[at] != kMarker) continue;
        const uint8_t next = into[at + 1];
        if (next == 0) {  // a stuffed 0xFF data byte
            ++at;
        } else if ((next & 0xF8) == kFirstRestart) {
            if (!next_tile(at)) return false;
            start = at + 2;
            ++at;
        } else if (next == kEndOfImage) {
            if (!next_tile(at)) return false;
            break;
        }
    }
    skip();
    return t == last;  // every tile of the run got its interval
}

// The frame: header, the intervals in frame order with restart markers between them, end marker.
bool JpegEncoder::join(std::vector<uint8_t>& jpeg) {
    const size_t tiles = kinds_.size();
    size_t total = header_.size() + 2 * tiles;  // markers between intervals plus the end marker
    for (size_t t = 0; t < tiles; ++t)
        total += kinds_[t] == kBlack ? black_tile_.size() : tile_bytes_[t].size;
    try {
        jpeg.resize(total);
    } catch (const std::bad_alloc&) {
        jpeg.clear();
        return false;
    }
    uint8_t* out = jpeg.data();
    std::memcpy(out, header_.data(), header_.size());
    out += header_.size();
    for (size_t t = 0; t < tiles; ++t) {
        if (t > 0) {
            *out++ = kMarker;
            *out++ = static_cast<uint8_t>(kFirstRestart + ((t - 1) & 7));
        }
        const Bytes b =
            kinds_[t] == kBlack ? Bytes{black_tile_.data(), black_tile_.size()} : tile_bytes_[t];
        std::memcpy(out, b.data, b.size);
        out += b.size;
    }
    *out++ = kMarker;
    *out++ = kEndOfImage;
    return true;
}
