// The browser's files (platform/host/web/page/), built into the program.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

struct PageFile {
    std::string_view name;  // the file's name, without its folder
    const char* data;
    size_t size;
};

// The file of that name, or nullptr.
const PageFile* page_file(std::string_view name);

}  // namespace web
