#pragma once

// A server folder for the agent's tests, made by root under a test user's
// home (the server and this machine share the file system).

#include <memory>
#include <string>

#include "../files/files_fixture.h"
#include "core/ai/ai_workspace.h"

namespace tv::test {

// A ServerTree whose "app" folder holds the agent's fixture files, and a
// workspace with that folder mounted.
struct AgentTree {
    AgentTree();
    ServerTree tree;
    std::shared_ptr<ai::Workspace> workspace;
    std::string app() const { return tree.path("app"); }
};

std::string file_text(const std::string& path);
void put_file(const std::string& path, const std::string& text);

}  // namespace tv::test
