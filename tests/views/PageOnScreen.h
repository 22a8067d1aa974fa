/*
 * Shows a real Page for a running model and lets a test feed it pages and read back the events it
 * sent. SetUp() starts the model before it makes the page; showPage() then hands lines straight to
 * the model, as if the loader had printed them. Events take the other way, through the loader
 * process into a log, so they need waiting for.
 */
#pragma once

#include "support/Sandbox.h"

#include "views/Page.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// A page on screen for a model whose loader only records the events it gets.
class PageOnScreen : public ::testing::Test {
protected:
    // The order matters: members go in reverse, so the page goes before the model it refers to,
    // and the model before its sandbox.
    Sandbox sandbox;
    std::unique_ptr<Model> model = sandbox.model();
    std::unique_ptr<Page> page;

    void SetUp() override
    {
        // Must come before start(), which needs the interpreter in place.
        Sandbox::installScenario(*model, "sink");
        model->start();
        ASSERT_TRUE(model->running());
        page = std::make_unique<Page>(*model);
        page->setFixedWidth(Page::windowWidth);
        page->show();
    }
    void TearDown() override { model->quit(); }

    void showPage(const QByteArray& lines)
    {
        model->readOutput("view\tOrvik\n" + lines + "end\n");
        // Lets queued work such as layout and painting run before the test looks at the page.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }
    QString events() const { return readText(model->root() + "/scenario/events.log"); }
    bool waitForEvents(const QString& expected) const
    {
        // The whole log is compared, so the expected text must hold the earlier events of the test
        // too, not just the new ones.
        return QTest::qWaitFor([&] { return events() == expected; }, 10000);
    }
    template <typename T>
    T* find(const QString& name) const
    {
        // Null when no child has both this name and this type, which lets a test see that a row
        // changed its kind of view.
        return page->findChild<T*>(name);
    }
};
