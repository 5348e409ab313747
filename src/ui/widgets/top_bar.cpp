#include "ui/widgets/top_bar.h"
