"""The topic of ModPelkif from Python over zpb, through the subscriptions and the
most-recent-value subscriber of its family."""

import threading

import pykivcpp
from conftest import MODULE_TOPICS, millis

VORN_OUTPUT_DATA = next(s for s in MODULE_TOPICS if s.name == "VornOutputData")


def test_vorn_output_data_reaches_every_kind_of_reader(topic):
    t = topic(VORN_OUTPUT_DATA)
    mrv = t.cls.staticGetMrvSubscriber(t.factory, t.uri, t.qos, {})
    t.connect()
    arrived = threading.Event()
    delivered, polled = [], []

    def on_event(subscriber, event):
        delivered.append(event.data.getGp1Cmd().tolist())
        arrived.set()

    everything = t.cls.staticGetDataEventFilter()
    synchronous = t.cls.staticSubscribe(t.subscriber, everything,
                                        lambda s, e: polled.append(e.getData().getGp1CmdValid()))

    sample = t.sample()
    sample.setGp1Cmd(pykivcpp.SharedVectorFloat([0.125, -8.0]))
    sample.setGp1CmdValid(True)
    t.publisher.publish(sample, millis(1000))
    assert t.subscriber.poll(1, millis(2000)) == 1
    assert polled == [True]
    synchronous.close()

    asynchronous = t.cls.staticSubscribeAsync(t.subscriber, everything, on_event)
    t.publisher.publish(sample, millis(1000))
    assert arrived.wait(5)
    assert delivered[-1] == [0.125, -8.0]
    latest = mrv.readMostRecent(millis(1000))
    assert [s.getGp1Cmd().tolist() for s in latest] == [[0.125, -8.0]]
    asynchronous.close()
    mrv.close()
