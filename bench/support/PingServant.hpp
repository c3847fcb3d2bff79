#pragma once

// The servant of the benches that call VornCmds: it answers Ping, and the other commands, which
// are not measured, with nothing.

#include <vornif/VornCmds.hpp>

#include <memory>
#include <string>

namespace bench {

class PingServant : public vornif::VornCmds {
public:
    std::string Ping() override { return "Ping!"; }
#define VORN_UNUSED(name, parameter) \
    std::string name(parameter) override { return {}; }
    VORN_UNUSED(SetCOpt, const std::shared_ptr<vorntypes::CentOpt>&)
    VORN_UNUSED(SetCRef, const std::shared_ptr<vorntypes::RefPos>&)
    VORN_UNUSED(Handover, const std::shared_ptr<vorntypes::VornMode>&)
    VORN_UNUSED(GetCRef, )
    VORN_UNUSED(GetCOpt, )
    VORN_UNUSED(GetConfig, const std::string&)
    VORN_UNUSED(AddLog, const std::string&)
    VORN_UNUSED(DisableTRSMonitoring, )
    VORN_UNUSED(EnableTRSMonitoring, )
    VORN_UNUSED(GetCommInterfaces, )
    VORN_UNUSED(StartGuiding, const std::shared_ptr<vornif::StartGuidingArgs>&)
    VORN_UNUSED(StopGuiding, )
    VORN_UNUSED(EnableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>&)
    VORN_UNUSED(DisableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>&)
    VORN_UNUSED(EnableGPCentering, )
    VORN_UNUSED(DisableGPCentering, )
    VORN_UNUSED(EnableM1Offload, )
    VORN_UNUSED(DisableM1Offload, )
    VORN_UNUSED(SetTelTipTiltSource, vorntypes::Camera)
    VORN_UNUSED(SetSwitchBlock, const std::shared_ptr<vornif::BlockArgs>&)
    VORN_UNUSED(GetSwitchBlock, const std::string&)
    VORN_UNUSED(EnableCoProcessingTask, const std::string&)
    VORN_UNUSED(DisableCoProcessingTask, const std::string&)
    VORN_UNUSED(ResetCoProcessingTask, const std::string&)
    VORN_UNUSED(ApplyParamsToCoProcessingTask, const std::shared_ptr<vornif::ApplyParamsArgs>&)
    VORN_UNUSED(InjectDisturbance, const std::shared_ptr<vornif::InjectDisturbanceArgs>&)
    VORN_UNUSED(StopDisturbanceInjection, double)
    VORN_UNUSED(RecordTelemetry, const std::shared_ptr<vornif::RecordTelemArgs>&)
    VORN_UNUSED(StopTelemetryRecording, double)
#undef VORN_UNUSED
};

} // namespace bench
