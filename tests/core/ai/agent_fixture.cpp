/*
 * Makes the agent's sample folder with one shell command run as root, then mounts it in a
 * workspace. The folder must exist before it is opened.
 */
#include "agent_fixture.h"

#include <fstream>
#include <sstream>

namespace tv::test {

AgentTree::AgentTree() {
    tree.root_sh(
        "mkdir -p app/conf app/node_modules/pkg real app/empty && "
        "printf 'listen 80;\\n' > app/conf/site.conf && "
        "printf 'inside\\n' > real/hidden.txt && "
        "printf 'x\\n' > app/node_modules/pkg/index.js && "
        "ln -s ../real app/link && mkfifo app/fifo && "
        "head -c 256000 /dev/zero | tr '\\0' a > app/exact && "
        "head -c 256001 /dev/zero | tr '\\0' a > app/over && "
        "printf 'one\\r\\ntwo\\r\\nthree\\r\\n' > app/crlf.txt && "
        "printf 'caf\\351 latin-1\\n' > app/latin1.txt");
    workspace = std::make_shared<ai::Workspace>("127.0.0.1");
    workspace->open(tree.session, {app()});
}

// A file that cannot be opened gives an empty string.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes within the statement, so the text is written out before the return.
void put_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tv::test
