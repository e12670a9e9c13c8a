#include "tools/release_publisher.h"
