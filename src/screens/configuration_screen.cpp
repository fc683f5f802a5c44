/*
 * Lays out the set-up page and fits it to the tune and the connected product. The constructor
 * creates the forms, and onDspConnected then reads the product's flags, vehicle list and bus names
 * to decide which of them show. A vehicle the page cannot identify replaces the input gains with
 * an explanation. onConfigurationChanged covers the equalizer editor when speakers are enabled or
 * disabled, and it also runs once at construction and after a disconnection.
 */
#include "screens/configuration_screen.h"

#include "ui_configuration_screen.h"

#include "catalogue/product_definition.h"
#include "connect/abstract_vnp_connect.h"
#include "editors/channel_map_form.h"
#include "editors/equalizer_editor_form.h"
#include "editors/input_gains_form.h"
#include "editors/vehicle_form.h"
#include "model/dsp_model.h"
#include "scenes/scene_connection.h"
#include "scenes/speaker_selector.h"

#include <QCoreApplication>
#include <QLabel>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;

// Holds plain pointers. The widgets are children of the screen, so deleting this object frees none
// of them; the screen's own destruction does.
class ConfigurationScreenPrivate
{
public:
    SpeakerSelector *speakerSelector = nullptr;
    ChannelMapForm *channelMapForm = nullptr;
    VehicleSelectForm *vehicleSelectForm = nullptr;
    EqualizerEditorForm *equalizerEditorForm = nullptr;
    InputGainsForm *inputGainsForm = nullptr;
    // Stands where the input gains would be when the device names a vehicle
    // its product does not offer: without a vehicle its inputs are unknown.
    QLabel *unknownVehicleLabel = nullptr;
};

namespace {

// What the page says when the device names no vehicle its product offers;
// canChoose: the product lets the page choose one.
QString unknownVehicleText(const vndsp::connect::ConfigValue &stored, bool canChoose)
{
    // This sentence ends both messages below, so the advice matches what the page can do: choose
    // the vehicle here, or set the device up again.
    const QString choose =
        canChoose
            ? QCoreApplication::translate("ConfigurationScreen",
                                          "Its inputs and their gains are unknown until the vehicle it is "
                                          "installed in is chosen.")
            : QCoreApplication::translate("ConfigurationScreen",
                                          "Its inputs and their gains are unknown. This product's vehicle "
                                          "is not chosen here: set the device up again for one of the "
                                          "vehicles the product offers.");
    // The stored value can hold other types than text. Only text can be quoted as a vehicle name;
    // anything else gets the message that no vehicle is named.
    if (const std::string *text = std::get_if<std::string>(&stored))
        return QCoreApplication::translate("ConfigurationScreen",
                                           "The device is set up for the vehicle \"%1\", which this "
                                           "product does not offer.")
                   .arg(QString::fromStdString(*text)) +
               QLatin1Char(' ') + choose;
    return QCoreApplication::translate("ConfigurationScreen", "The device names no vehicle.") +
           QLatin1Char(' ') + choose;
}

// The connection's state; Idle without a connection that has states.
int connectionState()
{
    // The cast gives null for a connection of another kind, and callers then see Idle, which takes
    // the default branch in onConfigurationChanged.
    if (auto *connection = qobject_cast<AbstractVnpConnect *>(sceneConnection()))
        return connection->state();
    return AbstractVnpConnect::Idle;
}

} // namespace

ConfigurationScreen::ConfigurationScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(new Ui_ConfigurationScreen)
    , d(new ConfigurationScreenPrivate)
{
    ui->setupUi(this);
    d->speakerSelector = new SpeakerSelector(2, this);
    d->channelMapForm = new ChannelMapForm(this);
    d->vehicleSelectForm = new VehicleSelectForm(this);
    d->equalizerEditorForm = new EqualizerEditorForm(0, this);
    d->inputGainsForm = new InputGainsForm(this);

    // The vehicle and input gains forms get no place in a layout yet. onDspConnected inserts them
    // once the product's flags are known.
    ui->leftLayout->insertWidget(1, d->speakerSelector, 1, Qt::AlignHCenter);
    ui->rightLayout->addWidget(d->channelMapForm, 1, Qt::AlignHCenter);
    ui->eqLayout->addWidget(d->equalizerEditorForm, 0);
    d->unknownVehicleLabel = new QLabel(this);
    d->unknownVehicleLabel->setObjectName(QStringLiteral("unknownVehicleLabel"));
    d->unknownVehicleLabel->setWordWrap(true);
    d->unknownVehicleLabel->setMaximumWidth(300);
    d->unknownVehicleLabel->hide();
    ui->farRightLayout->insertWidget(0, d->unknownVehicleLabel);

    DspModel *model = DspModel::instance();
    connect(model, &DspModel::speakerDisabled, this, &ConfigurationScreen::onConfigurationChanged);
    connect(model, &DspModel::speakerEnabled, this, &ConfigurationScreen::onConfigurationChanged);
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this,
            &ConfigurationScreen::onDspConnected);

    // The signals above report changes only, so the state the model already has must be applied
    // here by hand.
    onConfigurationChanged();
}

ConfigurationScreen::~ConfigurationScreen()
{
    delete d;
    delete ui;
}

void ConfigurationScreen::showEvent(QShowEvent *) {}

void ConfigurationScreen::onConfigurationChanged()
{
    // With no speaker enabled there is nothing for the equalizer to act on, so the editor goes
    // whatever the product or connection state is.
    if (!DspModel::instance()->enabledSpeakers()) {
        d->equalizerEditorForm->setVisible(false);
        ui->rightLine->setVisible(false);
        return;
    }
    // In these three states the product has a say: without MasterEq the editor is left as it
    // stands. In other states, such as Idle, the editor shows as soon as a speaker is enabled.
    switch (connectionState()) {
    case AbstractVnpConnect::Connecting:
    case AbstractVnpConnect::Connected:
    case AbstractVnpConnect::Synchronizing:
        if (!(sceneConnection()->productFlags() & ProductCapability::MasterEq))
            return;
        break;
    default:
        break;
    }
    d->equalizerEditorForm->setVisible(true);
}

void ConfigurationScreen::onDspConnected(bool bConnected)
{
    // In recovery the page keeps its present layout, whichever value the signal carries.
    if (connectionState() == AbstractVnpConnect::ConnectedRecovery)
        return;
    if (!bConnected) {
        DspModel::instance()->setProfileMax(0);
        d->vehicleSelectForm->setVisible(false);
        d->inputGainsForm->setVisible(false);
        d->unknownVehicleLabel->hide();
        ui->rightLine->setVisible(false);
        // Removing a form from its layout does not delete it. It stays a hidden child of the page,
        // ready to be inserted at the next connection.
        ui->rightLayout->removeWidget(d->vehicleSelectForm);
        ui->farRightLayout->removeWidget(d->inputGainsForm);
        onConfigurationChanged();
        return;
    }

    vndsp::connect::AbstractConnect *connection = sceneConnection();
    const uint32_t flags = connection->productFlags();
    if (flags & ProductCapability::VehicleSelect) {
        d->vehicleSelectForm->setVisible(true);
        ui->rightLine->setVisible(true);
        ui->rightLayout->addWidget(d->vehicleSelectForm, 1, Qt::AlignLeft);
    }
    // A list whose first entry has an empty key counts as no list, so a product without vehicles
    // is not reported as having an unknown one.
    const VehicleList *vehicles = connection->vehicles();
    // Every product with a vehicle list, whether or not it lets the page
    // choose one, knows its inputs only through the vehicle.
    const bool vehicleUnknown = vehicles && !(*vehicles)[0].key.empty() && !connection->currentVehicle();
    d->unknownVehicleLabel->setVisible(vehicleUnknown);
    if (vehicleUnknown) {
        d->unknownVehicleLabel->setText(
            unknownVehicleText(connection->configValue(0), flags & ProductCapability::VehicleSelect));
        ui->rightLine->setVisible(true);
        d->inputGainsForm->setVisible(false);
        ui->farRightLayout->removeWidget(d->inputGainsForm);
    } else if (flags & ProductCapability::InputGains) {
        // Only a first bus named exactly "Analog" selects analog inputs. With no bus list, or an
        // empty first name, the form keeps its previous setting.
        const BusNameList *bus = connection->busName();
        if (bus && !(*bus)[0].empty())
            d->inputGainsForm->setAnalogInputs((*bus)[0].view() == "Analog");
        d->inputGainsForm->setVisible(true);
        ui->rightLine->setVisible(true);
        ui->farRightLayout->insertWidget(0, d->inputGainsForm, 1);
    }
    d->equalizerEditorForm->setVisible(flags & ProductCapability::MasterEq);
}
