#include "ui/workspace/alert_manager.h"

#include <QWidget>

namespace tv {

AlertManager::AlertManager(QWidget* /*window*/, QObject* parent) : QObject(parent) {}

void AlertManager::register_server(const QString& connection_id, const QString& /*name*/,
                                   const QString& /*host*/) {
    if (!registered_.contains(connection_id)) registered_.append(connection_id);
}

void AlertManager::unregister(const QString& connection_id) {
    registered_.removeAll(connection_id);
}

void AlertManager::forget(const QString& connection_id) {
    unregister(connection_id);
}

void AlertManager::on_sample(const QString& /*connection_id*/,
                             const metrics::MetricSample& /*sample*/) {}

void AlertManager::send_test_webhook(const QString& /*address*/,
                                     std::function<void(const QString&)> /*callback*/) {}

}  // namespace tv
