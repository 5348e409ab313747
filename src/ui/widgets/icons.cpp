#include "ui/widgets/icons.h"
