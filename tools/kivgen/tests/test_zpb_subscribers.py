"""The zpb-subscribers kind: the subscriber entry points of every topic type."""

import re

from kivgen import outputs


def test_every_topic_type_gets_both_subscriber_entry_points(modules):
    module = modules["vornif"]
    files = outputs.render(module, "zpb-subscribers")
    topics = [s for s in module.package.structs if s.type_hash is not None]
    assert len(topics) == 12
    for struct in topics:
        text = files[f"{struct.name}ZpbSubscribers.cpp"]
        assert f"generated_zpb_Subscriber_vornif_{struct.name}(" in text
        assert f"generated_zpb_MrvSubscriber_vornif_{struct.name}(" in text
        # Thin: the templates are instantiated with the type and its entity class, nothing more.
        assert f"ZpbSubscriber<vornif::{struct.name}, ::vornif::zpb::{struct.name}Impl>" in text
        assert f"ZpbMrvSubscriber<vornif::{struct.name}, ::vornif::zpb::{struct.name}Impl>" in text
        assert len(re.findall(r'extern "C"', text)) == 2


def test_structure_without_type_hash_gets_no_entry_point(modules):
    for module in modules.values():
        files = outputs.render(module, "zpb-subscribers")
        for struct in module.package.structs:
            if struct.type_hash is None:
                assert "generated_zpb_" not in files[f"{struct.name}ZpbSubscribers.cpp"]
