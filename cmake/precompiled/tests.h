// What nearly every test includes besides the code under test.
#pragma once

#include "core.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>
