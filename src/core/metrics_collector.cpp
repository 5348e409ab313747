#include "core/metrics_collector.h"
