#pragma once

#include "connect_harness.h"
#include "gui_model_fixture.h"

#include "catalogue/product_definition.h"
#include "connect/update_checker.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <span>
#include <string>

// The harness with what the device page also reads: a product record of the
// test's own, with a picture, a description and a vehicle list.
class PageHarness : public ConnectHarness
{
public:
    // A product with these flags, picture and a single vehicle (the only one
    // is the current one); an empty vehicle key gives no vehicle list.
    void setRecord(uint16_t productId, uint32_t flags, const char *imagePath, const char *vehicleKey = "",
                   const char *vehicleName = "")
    {
        capability = ProductCapability(flags);
        vehicle = VehicleDefinition{};
        vehicle.key = StringView::fromCString(vehicleKey);
        vehicle.displayName = StringView::fromCString(vehicleName);
        auto next = std::make_unique<ProductDefinition>();
        next->productId = productId;
        next->name = "Test Processor";
        next->description = "Eight channels in, ten out";
        next->imagePath = StringView::fromCString(imagePath);
        next->capabilities = CapabilityList(std::span<const ProductCapability>(&capability, 1));
        if (vehicle.key.empty())
            next->inputs.emplace<ProductDefinition::OwnInputGroups>();
        else
            next->inputs.emplace<ProductDefinition::Vehicles>(
                std::span<const VehicleDefinition>(&vehicle, 1));
        d_ptr->productById[productId] = next.get();
        d_ptr->resolveProduct(productId);
        record = std::move(next);
        vndsp::model::DspModel::instance()->setProduct(productId);
    }

private:
    ProductCapability capability;
    VehicleDefinition vehicle;
    std::unique_ptr<ProductDefinition> record;
};

// A fresh model and harness, prompts recorded, and the settings and start-up
// options in a store of the process's own: the settings object lives for the
// whole process, so each test starts from the values it needs.
class ScreenTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        static QTemporaryDir store;
        storePath = store.path();
        static const bool pathSet = [this] {
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, storePath + "/settings");
            AppOptions::instance()->setBoolOptionIds({AppOptions::DebugMode});
            return true;
        }();
        (void)pathSet;
        setDebugOption(false);
        AppSettings::instance()->setDownloadUpdatesAuto(false);
        AppSettings::instance()->setDefaultQmfDir(QString());
        harness = std::make_unique<PageHarness>();
    }
    void TearDown() override
    {
        delete UpdateChecker::instance();
        harness.reset();
        GuiModelTest::TearDown();
    }

    void setDebugOption(bool on)
    {
        QSettings cfg(storePath + "/cfg.ini", QSettings::IniFormat);
        cfg.setValue("Options/tonvaledebug", on ? 1 : 0);
        cfg.sync();
        AppOptions::instance()->load(storePath);
    }

    // Delivers queued signals and deferred deletes.
    static void settleEvents()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString storePath;
    std::unique_ptr<PageHarness> harness;
    Dialogs::RecordingResponder dialogs;
};
