// kmsshow without an argument: device set-up, the red/green/blue sequence, and every way the
// device or a framebuffer can fail on the way.
#include <functional>

#include <gtest/gtest.h>

#include "fake_drm.h"
#include "run_kmsshow.h"

namespace {

using calls = std::vector<std::string>;

// Each line is printed before its colour is tried, so the text is the same whether the colours
// succeed or fail; the failure tests below rely on that.
const char *const colour_lines = "Displaying red...\n"
                                 "Displaying green...\n"
                                 "Displaying blue...\n";

// GetConnector is in the list even for the run where it fails, since the fake logs a call whether
// or not it succeeds. 31 is the first connector's id.
const calls device_set_up = {"open /dev/dri/card0 O_RDWR|O_CLOEXEC", "GetResources",
                             "GetConnector 31"};
// Newest acquired, first released: the same three calls end a normal run and a set-up that fails
// after the connector was obtained.
const calls device_release = {"FreeConnector", "FreeResources", "close"};

// The calls one shown colour makes on a 1024x600 mode; n is its buffer handle and fb id.
calls shown_colour(unsigned n)
{
    // The tests below start from a fresh fake, which numbers buffers and framebuffers 1, 2, 3 in
    // step, so one number serves for both.
    std::string id = std::to_string(n);
    // The sizes follow from the mode: 1024 pixels of 4 bytes give a pitch of 4096, and 4096 * 600
    // rows give 2457600 bytes. The order matters beyond this list, because FramebufferFailure
    // takes its first one to five entries as the calls made up to a failure.
    return {"CREATE_DUMB 1024x600 bpp 32 flags 0",
            "AddFB 1024x600 depth 24 bpp 32 pitch 4096 handle " + id,
            "MAP_DUMB " + id,
            "mmap 2457600 rw shared",
            "SetCrtc crtc 41 fb " + id + " at 0,0 connector 31 of 1 mode 1024x600",
            "sleep 2",
            "RmFB " + id,
            "munmap 2457600",
            "DESTROY_DUMB " + id};
}

calls joined(std::initializer_list<calls> parts)
{
    calls all;
    for (const calls &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void expect_whole_buffer(const fake_screen &screen, uint32_t colour)
{
    // Mismatches are counted and checked once, so a wrong fill gives one failure message instead
    // of up to 614400 for a 1024x600 buffer.
    size_t wrong = 0;
    for (uint32_t word : screen.words)
        wrong += word != colour;
    EXPECT_EQ(wrong, 0u) << "words other than " << std::hex << colour;
}

} // namespace

TEST(kmsshow_colours, ShowsRedGreenBlueEachByOneModeSetThenPrintsUsage)
{
    fake_drm &dev = fake_reset(1024, 600);

    run_result r = run_kmsshow({"./kmsshow"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Display mode: 1024x600\n") + colour_lines +
                         "No JPEG file specified. Usage: ./kmsshow <jpeg-file>\n");
    EXPECT_EQ(r.err, "");
    // Fatal, unlike the checks around it, because the lines below index the three screens.
    ASSERT_EQ(dev.screens.size(), 3u);
    expect_whole_buffer(dev.screens[0], 0xFF0000);
    expect_whole_buffer(dev.screens[1], 0x00FF00);
    expect_whole_buffer(dev.screens[2], 0x0000FF);
    // Comparing the whole log also proves the order between colours: buffer 1 is destroyed before
    // buffer 2 is created, so two framebuffers never exist at once.
    EXPECT_EQ(dev.calls, joined({device_set_up, shown_colour(1), shown_colour(2), shown_colour(3),
                                 device_release}));
    EXPECT_EQ(fake_leftovers(), calls{});
}

TEST(kmsshow_colours, TakesFirstConnectorModeAndCrtcAndFillsRowTailsOfAWidePitch)
{
    fake_drm &dev = fake_reset();
    // The second mode, second connector and second CRTC are decoys: picking one would change the
    // printed mode or the ids in the SetCrtc call.
    dev.connectors = {{31, {fake_mode(800, 480), fake_mode(1024, 600)}},
                      {32, {fake_mode(1920, 1080)}}};
    dev.crtcs = {41, 42};
    // With 64 spare bytes the pitch is 800 * 4 + 64 = 3264, so a row has 816 words of which 800
    // are visible. A fill that stopped at the width would leave 16 words a row wrong.
    dev.pitch_padding = 64;

    run_result r = run_kmsshow({"kmsshow"});

    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Display mode: 800x480\n");
    ASSERT_EQ(dev.screens.size(), 3u);
    EXPECT_EQ(dev.screens[0].pitch, 800u * 4 + 64);
    expect_whole_buffer(dev.screens[0], 0xFF0000);
    expect_whole_buffer(dev.screens[2], 0x0000FF);
    // Entries 0 to 2 are the device set-up; the first colour's calls start at 3, which puts its
    // SetCrtc at 7.
    EXPECT_EQ(dev.calls[3], "CREATE_DUMB 800x480 bpp 32 flags 0");
    EXPECT_EQ(dev.calls[7], "SetCrtc crtc 41 fb 1 at 0,0 connector 31 of 1 mode 800x480");
    EXPECT_EQ(fake_leftovers(), calls{});
}

// One way for the set-up to fail: set_up alters the fresh fake, reason is the first line expected
// on standard error, and calls_made is the complete log of the run, releases included.
struct init_failure {
    const char *name;
    std::function<void(fake_drm &)> set_up;
    const char *reason;
    calls calls_made;
};

class DeviceInitFailure : public testing::TestWithParam<init_failure> {};

TEST_P(DeviceInitFailure, ReportsInnermostFirstReleasesInReverseAndExits255)
{
    fake_drm &dev = fake_reset();
    GetParam().set_up(dev);

    run_result r = run_kmsshow({"kmsshow"});

    // main returns -1, of which an exit status keeps the low eight bits: 255.
    EXPECT_EQ(r.status, 255);
    // The mode line is the last step of a successful set-up, so a failed one prints nothing here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(GetParam().reason) + "Failed to initialize DRM device\n");
    EXPECT_EQ(dev.calls, GetParam().calls_made);
    EXPECT_EQ(fake_leftovers(), calls{});
}

INSTANTIATE_TEST_SUITE_P(
    kmsshow_colours, DeviceInitFailure,
    testing::Values(init_failure{"no_device_node",
                                 [](fake_drm &d) { d.present = false; },
                                 "Failed to open DRM device: No such file or directory\n",
                                 {"open /dev/dri/card0 O_RDWR|O_CLOEXEC"}},
                    init_failure{"resources_unavailable",
                                 [](fake_drm &d) { d.failures["GetResources"] = EACCES; },
                                 "Failed to get DRM resources\n",
                                 {"open /dev/dri/card0 O_RDWR|O_CLOEXEC", "GetResources", "close"}},
                    init_failure{"no_connectors",
                                 [](fake_drm &d) { d.connectors.clear(); },
                                 "No connectors found\n",
                                 {"open /dev/dri/card0 O_RDWR|O_CLOEXEC", "GetResources",
                                  "FreeResources", "close"}},
                    init_failure{"connector_unavailable",
                                 [](fake_drm &d) { d.failures["GetConnector"] = ENODEV; },
                                 "Failed to get connector\n",
                                 joined({device_set_up, {"FreeResources", "close"}})},
                    init_failure{"first_connector_without_modes_later_one_connected",
                                 [](fake_drm &d) {
                                     // Only the first connector is looked at, so the usable mode
                                     // on the second does not rescue the run.
                                     d.connectors = {{31, {}}, {32, {fake_mode(1024, 600)}}};
                                 },
                                 "No display modes available\n",
                                 joined({device_set_up, device_release})},
                    init_failure{"no_crtcs", [](fake_drm &d) { d.crtcs.clear(); },
                                 "No CRTCs found\n", joined({device_set_up, device_release})}),
    [](const auto &info) { return std::string(info.param.name); });

struct fb_failure {
    const char *name;
    const char *call;
    int error;
    const char *lines; // standard error, once per colour
    // The failing call itself counts: for AddFB it is 2, CREATE_DUMB and AddFB.
    size_t calls_made; // how many of a shown colour's calls happen before the release
    calls released;    // what follows them; n stands for the colour's handle
};

class FramebufferFailure : public testing::TestWithParam<fb_failure> {};

// Each colour fails the same way; all three are tried and the run still ends normally.
TEST_P(FramebufferFailure, EveryColourReportsReleasesAndTheSequenceGoesOn)
{
    const fb_failure &row = GetParam();
    fake_drm &dev = fake_reset();
    // The failure stays in force for the whole run, so it hits all three colours.
    dev.failures[row.call] = row.error;

    run_result r = run_kmsshow({"kmsshow"});

    // main ignores the result of each colour, hence the normal status and the usage line.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Display mode: 1024x600\n") + colour_lines +
                         "No JPEG file specified. Usage: kmsshow <jpeg-file>\n");
    EXPECT_EQ(r.err, std::string(row.lines) + row.lines + row.lines);
    EXPECT_TRUE(dev.screens.empty());

    calls expected = device_set_up;
    for (unsigned n = 1; n <= 3; n++) {
        calls colour = shown_colour(n);
        // For the mmap row and n = 2 this takes four calls, CREATE_DUMB to mmap, and the loop
        // below adds "RmFB 2" and "DESTROY_DUMB 2". A step not ending in n, such as "munmap
        // 2457600", is copied unchanged.
        expected.insert(expected.end(), colour.begin(), colour.begin() + row.calls_made);
        for (std::string step : row.released)
            expected.push_back(
                step.back() == 'n' ? step.substr(0, step.size() - 1) + std::to_string(n) : step);
    }
    expected.insert(expected.end(), device_release.begin(), device_release.end());
    EXPECT_EQ(dev.calls, expected);
    EXPECT_EQ(fake_leftovers(), calls{});
}

// The rows follow the creation order, and the releases grow with what was acquired: nothing, then
// the buffer, then the framebuffer too. A failed mmap releases the same as a failed map request,
// as no mapping exists yet; only the SetCrtc row has one to undo.
INSTANTIATE_TEST_SUITE_P(
    kmsshow_colours, FramebufferFailure,
    testing::Values(
        fb_failure{"create_request",
                   "CREATE_DUMB",
                   ENOMEM,
                   "Failed to create dumb buffer: Cannot allocate memory\nFailed to create FB\n",
                   1,
                   {}},
        fb_failure{"add_fb",
                   "AddFB",
                   EINVAL,
                   "Failed to add FB: Invalid argument\nFailed to create FB\n",
                   2,
                   {"DESTROY_DUMB n"}},
        fb_failure{"map_request",
                   "MAP_DUMB",
                   EACCES,
                   "Failed to map dumb buffer: Permission denied\nFailed to create FB\n",
                   3,
                   {"RmFB n", "DESTROY_DUMB n"}},
        fb_failure{"mmap",
                   "mmap",
                   ENOMEM,
                   "Failed to mmap: Cannot allocate memory\nFailed to create FB\n",
                   4,
                   {"RmFB n", "DESTROY_DUMB n"}},
        fb_failure{"set_crtc",
                   "SetCrtc",
                   EINVAL,
                   "Failed to set CRTC: Invalid argument\nFailed to set CRTC\n",
                   5,
                   {"RmFB n", "munmap 2457600", "DESTROY_DUMB n"}}),
    [](const auto &info) { return std::string(info.param.name); });
