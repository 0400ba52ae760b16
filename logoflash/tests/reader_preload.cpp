// The library's misbehaviours of reader_stand_ins.h preloaded into logoflash as the board runs it
// (LD_PRELOAD), so that the image reader's child meets them on the board, under its own
// confinement: this library's FreeImage_Rescale and FreeImage_SaveToHandle come before the
// library's own, which they find next in the lookup order, and its uname before the C library's.

#include "reader_stand_ins.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

static rescale_call real_rescale;
static save_call real_save;
static uname_call real_uname;

// Looked up as the program starts, while it may still open and read what the lookup needs.
__attribute__((constructor)) static void find_the_library()
{
    real_rescale = reinterpret_cast<rescale_call>(dlsym(RTLD_NEXT, "FreeImage_Rescale"));
    real_save = reinterpret_cast<save_call>(dlsym(RTLD_NEXT, "FreeImage_SaveToHandle"));
    real_uname = reinterpret_cast<uname_call>(dlsym(RTLD_NEXT, "uname"));
    if (!real_rescale || !real_save || !real_uname) {
        std::fprintf(stderr,
                     "reader stand-ins: FreeImage or the C library is not loaded after them\n");
        std::abort();
    }
}

extern "C" {

FIBITMAP *DLL_CALLCONV FreeImage_Rescale(FIBITMAP *image, int width, int height,
                                         FREE_IMAGE_FILTER how)
{
    return rescale_as_told(real_rescale, image, width, height, how);
}

BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                                         fi_handle handle, int flags)
{
    return save_as_told(real_save, format, image, io, handle, flags);
}

int uname(struct utsname *name)
{
    return uname_as_told(real_uname, name);
}
}
