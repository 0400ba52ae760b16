// libFuzzer target: any bytes as the image file, read and converted by the confined reader as
// on the board, into a logo for a 1024x600 panel on a kernel after 4.x. What must hold is the
// confinement's promise to the updater: whatever the library does in its child, the updater
// gets a failure or a logo that is the BMP it asked for, and never crashes or hangs. The same
// bytes also go to the updater's check of a BMP, the one parser it runs itself.
#include "conversion.h"
#include "images.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

std::string folder;
const panel_size panel{1024, 600};

// Extensions the library falls back to when the content names no format; the input's last
// byte picks one, so that formats without a signature (TGA, PICT, CUT, XBM) are reached too.
const char *const extensions[] = {".png", ".jpg", ".tga", ".pct", ".cut", ".xbm",
                                  ".xpm", ".ico", ".psd", ".tif", ".bmp", ".iff"};

bool write_text(const char *path, const std::string &text)
{
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// /run is a folder of the fuzzer's own, in a mount namespace of its own (inside a user
// namespace for an ordinary user, where the reader's drop to nobody counts as made).
void private_run_folder()
{
    folder = make_temporary_folder("logoflash-fuzz");
    bool root = geteuid() == 0;
    std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    bool own = root ? unshare(CLONE_NEWNS) == 0
                    : unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                          write_text("/proc/self/setgroups", "deny") &&
                          write_text("/proc/self/uid_map", "0 " + uid + " 1") &&
                          write_text("/proc/self/gid_map", "0 " + gid + " 1");
    if (!own || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        perror("logoflash_fuzz: a private /run");
        abort();
    }
    if (!root)
        setenv("LOGOFLASH_TEST_USER_NAMESPACE", "1", 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    private_run_folder();
    // An input that makes the library spin ends at 2 s of the reader's CPU, not at the 40 s a
    // board allows: the fuzzer checks what ends it, not how long it may take.
    setenv("LOGOFLASH_TEST_CPU_SECONDS", "2", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    image_job logo{false, 64, 48, size ? data[0] * 1.5 : 0, true};
    is_expected_bmp(bytes, logo);

    std::string path = folder + "/input" + extensions[size ? data[size - 1] % 12 : 0];
    std::ofstream(path, std::ios::binary) << bytes;
    image_report report{};
    std::string_view bmp;
    image_job measure{true, 0, 0, 0, true};
    logo_room no_room;
    run_confined(path.c_str(), measure, no_room, report, bmp);
    // A logo that passed the check and still cannot be saved is the updater's fault.
    logo_room room = make_logo_room(largest_logo(panel));
    if (convert_confined(path.c_str(), logo, room).end == conversion_end::not_saved)
        __builtin_trap();
    release_logo_room(room);
    std::filesystem::remove(path);
    return 0;
}
