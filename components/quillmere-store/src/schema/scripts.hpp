#pragma once

#include "quillmere/store/schema.hpp"
