#include "ui/widgets/small_widgets.h"
