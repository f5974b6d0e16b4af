/*
 * Builds the scrolling form that a sheet fills with its own rows, returning the form and passing
 * its host widget back through `host`.
 */
#include "BrindlecoveDirect/Export/ExportSheet.h"

#include <QFormLayout>
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

namespace bc::exporting {

QFormLayout* ExportSheet::addScrollingForm(QVBoxLayout* layout, QWidget** host) {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    *host = new QWidget(scroll);
    auto* form = new QFormLayout(*host);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // QScrollArea wants the layout installed before the widget is set.
    scroll->setWidget(*host);
    layout->addWidget(scroll, 1);
    return form;
}

}  // namespace bc::exporting
