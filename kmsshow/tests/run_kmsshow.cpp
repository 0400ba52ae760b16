#include "run_kmsshow.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include "jpeg_files.h"
#include "kmsshow.h"

namespace {

// A file of this run's temporary folder that is gone from the folder as soon as it is open.
FILE *anonymous_file()
{
    std::string path = temp_path("capture-XXXXXX");
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("cannot make " + path);
    unlink(path.c_str());
    return fdopen(fd, "w+");
}

// Points a standard stream at a fresh temporary file for the length of one run.
struct captured_stream {
    FILE *stream;
    int saved;
    FILE *file;

    explicit captured_stream(FILE *s) : stream(s), saved(dup(fileno(s))), file(anonymous_file())
    {
        std::fflush(stream);
        dup2(fileno(file), fileno(stream));
    }

    std::string finish()
    {
        std::fflush(stream);
        dup2(saved, fileno(stream));
        close(saved);
        std::rewind(file);
        std::string text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            text.append(chunk, n);
        std::fclose(file);
        return text;
    }
};

} // namespace

int call_kmsshow_main(const std::vector<std::string> &args)
{
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return kmsshow_main(static_cast<int>(words.size()), argv.data());
}

run_result run_kmsshow(const std::vector<std::string> &args)
{
    captured_stream out(stdout);
    captured_stream err(stderr);
    int status = call_kmsshow_main(args) & 0xff;
    return {status, out.finish(), err.finish()};
}
