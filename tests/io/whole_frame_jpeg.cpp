/*
 * Feeds the frame row by row through one libjpeg compressor writing to memory, and returns a copy
 * of the bytes.
 */
#include "whole_frame_jpeg.h"

#include <cstdio>
#include <cstdlib>
// jpeglib.h uses size_t and FILE without including their headers.
#include <jpeglib.h>

std::vector<uint8_t> whole_frame_jpeg(const Frame& bgra, int width, int height, int tile_w) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    // A 4:2:0 MCU is 16 pixels wide, so a tile of 320 pixels gives an interval of 20.
    cinfo.restart_interval = tile_w / 16;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(&bgra[size_t{cinfo.next_scanline} * width * 4]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> result(out, out + size);
    // The library allocated this buffer with malloc and leaves it to the caller, hence free after
    // the copy.
    free(out);
    return result;
}
