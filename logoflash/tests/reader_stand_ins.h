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
//               colour in its palette), bmp-one-colour (8-bit, a full palette of black only);
//               and bmp-24-bit and bmp-8-bit (a full palette of greys), laid out as the library
//               lays them out.
// Beside them, the kernel's release that uname gives (LOGOFLASH_TEST_RELEASE), so that the
// kernel's rule on 32 bits can be met on any kernel.
#pragma once

#include <FreeImage.h>
#include <sys/utsname.h>

using rescale_call = FIBITMAP *(*)(FIBITMAP *image, int width, int height, FREE_IMAGE_FILTER how);
using save_call = BOOL (*)(FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                           fi_handle handle, int flags);

// FreeImage_Rescale as the test tells, `real` the library's own.
FIBITMAP *rescale_as_told(rescale_call real, FIBITMAP *image, int width, int height,
                          FREE_IMAGE_FILTER how);

using uname_call = int (*)(struct utsname *name);

// uname as the test tells: LOGOFLASH_TEST_RELEASE is the release text it gives, or "fails" to
// make it fail; unset, `real`'s own.
int uname_as_told(uname_call real, struct utsname *name);

// FreeImage_SaveToHandle as the test tells, `real` the library's own.
BOOL save_as_told(save_call real, FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                  fi_handle handle, int flags);
