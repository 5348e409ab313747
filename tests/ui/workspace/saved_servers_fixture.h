#pragma once

// Saved servers for the rail and grid tests, none of them reachable.

#include <QString>
#include <memory>

#include "core/servers/connection_store.h"

namespace tv::test {

inline ConnectionStore::Record server(const QString& name, const QString& group = {},
                                      const QString& host = "10.0.0.1",
                                      const QString& user = "ops") {
    auto c = std::make_shared<Connection>();
    c->name = name;
    c->host = host;
    c->username = user;
    c->port = 2201;
    c->group = group;
    return c;
}

}  // namespace tv::test
