// One lifecycle rule of a bucket.
#pragma once

#include "Extension.h"

struct Extension::LifecycleRule {};
