// The engines' common headers and the widgets most views use, for the
// interface library and the tools built on it.
#pragma once

#include "core.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
