// The page's files (host/web/assets/: HTML, CSS, script, icons), built into
// kvxhost by host/web/embed.cmake, so that the server reads no file to serve
// its page. Immutable; safe from any thread.
#ifndef KVX_HOST_WEB_ASSETS_H
#define KVX_HOST_WEB_ASSETS_H

#include <string_view>

namespace kvxhost::web {

struct Asset {
    std::string_view name;   // the file name, such as "style.css"
    std::string_view bytes;  // its content
};

// The file of that name; nullptr when there is none.
const Asset *find_asset(std::string_view name);

}  // namespace kvxhost::web

#endif
