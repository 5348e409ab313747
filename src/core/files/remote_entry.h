#pragma once

// One directory entry, of a server listing or a local one.

#include <QString>
#include <cstdint>
#include <string>

namespace tv::files {

struct RemoteEntry {
    QString name;         // the entry's own name, without any folder part
    bool is_dir = false;  // for a link: its target is a folder
    uint64_t size = 0;    // a link's own size
    uint32_t mode = 0;    // type and permission bits; a link's own mode
    double mtime = 0;
    bool is_link = false;
    bool link_broken = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // The name as the file system gave it: `name` replaces bytes that are not
    // UTF-8, and acting on such a name needs the bytes.
    std::string raw_name;

    bool is_hidden() const { return name.startsWith(u'.'); }
};

}  // namespace tv::files
