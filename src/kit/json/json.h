// The whole JSON layer: writer, reader, field descriptors, typed codec and copy helpers.
#pragma once

#include "kit/json/codec.h"
#include "kit/json/copy.h"
#include "kit/json/errors.h"
#include "kit/json/fields.h"
#include "kit/json/number.h"
#include "kit/json/reader.h"
#include "kit/json/writer.h"
