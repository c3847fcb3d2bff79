"""The dds-subscribers kind: the subscriber entry points of every structure."""

import re

from kivgen import outputs


def test_every_structure_gets_both_subscriber_entry_points(modules):
    module = modules["vornif"]
    files = outputs.render(module, "dds-subscribers")
    structs = module.package.structs
    assert len(structs) == 12
    for struct in structs:
        text = files[f"{struct.name}DdsSubscribers.cpp"]
        assert f"void* generated_dds_Subscriber_vornif_{struct.name}(" in text
        assert f"void* generated_dds_MrvSubscriber_vornif_{struct.name}(" in text
        # Thin: the templates are instantiated with the type and its entity class, nothing more.
        pair = f"<::vornif::{struct.name}, ::generated::ddsimpl::vornif::{struct.name}>"
        assert f"DdsSubscriberDelegator{pair}" in text
        assert f"MrvDdsSubscriber{pair}" in text
        assert f"DdsMrvSubscriberDelegator{pair}" in text
        assert len(re.findall(r"^void\* generated_dds_", text, re.M)) == 2
