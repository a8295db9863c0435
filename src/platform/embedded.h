// The files, configuration and permission sets packaged into the executable
// (generated at build time from dist/ and app-config/).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvanta::platform::embedded {

struct File {
    const char* path;             // "/index.html", "/assets/main-<hash>.js", ...
    const unsigned char* brotli;  // compressed bytes
    std::size_t brotli_size;
    std::size_t size;  // size after decompression
};

const std::vector<File>& files();
std::string_view config_json();
std::string_view window_icon();  // PNG, 32 by 32
const std::vector<std::string_view>& capabilities();

}  // namespace corvanta::platform::embedded
