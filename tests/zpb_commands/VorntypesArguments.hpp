#pragma once

// The vorntypes arguments that the command services share, with every member set, so that the
// requests pass the server's parse.

#include <vorntypes/zpb/CentOptImpl.hpp>
#include <vorntypes/zpb/RefPosImpl.hpp>
#include <vorntypes/zpb/VornModeImpl.hpp>

#include <memory>

namespace zpb_commands {

struct VorntypesArguments {
    std::shared_ptr<vorntypes::CentOpt> opt;
    std::shared_ptr<vorntypes::RefPos> ref;
    std::shared_ptr<vorntypes::VornMode> mode;

    VorntypesArguments() {
        auto o = std::make_shared<vorntypes::zpb::CentOptImpl>();
        o->setOptions(17);
        o->setThreshold(0.5f);
        o->setNumBrightestPixels(9);
        opt = o;
        auto r = std::make_shared<vorntypes::zpb::RefPosImpl>();
        r->setRefPosX(1);
        r->setRefPosY(2);
        r->setCentBoxWidth(3);
        r->setCentBoxHeight(44);
        ref = r;
        auto m = std::make_shared<vorntypes::zpb::VornModeImpl>();
        m->setControlMode(static_cast<vorntypes::CtrlMode>(2));
        m->setActiveCameraFs(static_cast<vorntypes::Camera>(3));
        mode = m;
    }
};

} // namespace zpb_commands
