#include "ui/alert_manager.h"
