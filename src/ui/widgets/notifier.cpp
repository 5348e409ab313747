#include "ui/widgets/notifier.h"
