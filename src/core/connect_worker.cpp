#include "core/connect_worker.h"
