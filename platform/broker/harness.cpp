#include "broker/harness.h"
