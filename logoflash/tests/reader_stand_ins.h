// What the image library does in the image reader's child when a test tells it to misbehave
// (LOGOFLASH_TEST_DECODER), as a library taken over by a hostile image would: shared by the
// host's test build, which wraps the library's calls at link time (platform_stand_ins.cpp), and
// by the library preloaded into the program as the board runs it (reader_preload.cpp).
//   crashes, opens a file (and tells on standard error what came of it), executes a program,
//   spins for ever, grows its memory until refused (then tells how far it got);
//   taller      its BMP's header names one row more than it holds;
//   overfills   once the BMP is saved, writes past the logo's room, and tells what came of it;
//   overstates  writes only its BMP's headers, yet counts the whole BMP as written;
//   lies        writes escape sequences and the run's own lines of success to standard error,
//               then fails to rescale;
//   floods      writes 70,000 bytes to standard error, then converts as it should;
//   unknown     saves the logo, then answers with an outcome that is no step's, and ends;
//   bmp-<kind>  answers with a BMP of its own, of the logo's size, laid out as the library
//               would lay it out but for one thing: bmp-1-bit, bmp-4-bit, bmp-16-bit (their
//               depths, with full palettes), bmp-16-bit-masks, bmp-32-bit-masks (colour masks,
//               compression 3), bmp-32-bit (plain), bmp-many-colours and bmp-image-size (24-bit
//               with huge colours-used and image-size fields), bmp-short-palette (8-bit, one
//               colour in its palette); and bmp-24-bit and bmp-8-bit (a full palette), laid
//               out as the library lays them out.
#pragma once

#include <FreeImage.h>

using rescale_call = FIBITMAP *(*)(FIBITMAP *image, int width, int height, FREE_IMAGE_FILTER how);
using save_call = BOOL (*)(FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                           fi_handle handle, int flags);

// FreeImage_Rescale as the test tells, `real` the library's own.
FIBITMAP *rescale_as_told(rescale_call real, FIBITMAP *image, int width, int height,
                          FREE_IMAGE_FILTER how);

// FreeImage_SaveToHandle as the test tells, `real` the library's own.
BOOL save_as_told(save_call real, FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                  fi_handle handle, int flags);
