// Memory images in and out of rmon-target: whole files, at address 0; a saved image replaces
// its file only once complete (files/durable_file.h).
#include "rmon_target/memory_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/durable_file.h"
#include "wire/wire.h"

namespace {

bool read_image(const std::string &path, uint8_t *memory, size_t size, std::string &error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t n = std::fread(memory, 1, size, f);
    (void)n;  // shorter images leave the rest as it was
    bool failed = std::ferror(f);
    int extra = std::fgetc(f);
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    if (extra != EOF) {
        error = path + " is larger than " + std::to_string(size) + " bytes";
        return false;
    }
    return true;
}

// Replaces path with the image only once all of it is on the disk: a write that fails leaves
// the old file as it was.
bool write_image(const std::string &path, const uint8_t *memory, size_t size) {
    if (durable_save(path.c_str(), memory, size)) return true;
    std::fprintf(stderr, "rmon-target: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// Checks at start that a save path can be written, without truncating it.
bool check_writable(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

bool load_images(const TargetOptions &options, SimTarget &target, std::string &error) {
    return (options.main_file.empty() ||
            read_image(options.main_file, target.main_memory(), MAIN_SIZE, error)) &&
           (options.card_file.empty() ||
            read_image(options.card_file, target.card_memory(), CARD_SIZE, error)) &&
           (options.save_main.empty() || check_writable(options.save_main, error)) &&
           (options.save_card.empty() || check_writable(options.save_card, error));
}

bool save_images(const TargetOptions &options, SimTarget &target) {
    bool ok = options.save_main.empty() ||
              write_image(options.save_main, target.main_memory(), MAIN_SIZE);
    if (!options.save_card.empty() &&
        !write_image(options.save_card, target.card_memory(), CARD_SIZE))
        ok = false;
    return ok;
}
