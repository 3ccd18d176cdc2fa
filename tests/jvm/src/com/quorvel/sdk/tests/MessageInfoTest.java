package com.quorvel.sdk.tests;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Collection;
import java.util.Map;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * A listener that implements QVMessageListener is told what each message is and which conversation
 * an error ended; one that implements only QVListener, talking to it, gets the same messages as
 * ever.
 */
@RunWith(Parameterized.class)
public class MessageInfoTest {
    @Parameters(name = "{0}")
    public static Collection<Object[]> modes() {
        return Arrays.asList(new Object[][] {{"phase mode", 2}, {"pulse mode", 1}});
    }

    private static final int OPENING = 0;
    private static final int REPLY = 1;
    private static final int CLOSING = 2;

    private final int mode;

    public MessageInfoTest(String name, int mode) {
        this.mode = mode;
    }

    @Test(timeout = 60000)
    public void messageListenerGetsTheKindOfEveryMessage() throws Exception {
        Peer plain = Peer.create(mode);
        Peer facts = Peer.createWithFacts(mode);
        plain.setAppId(77);
        facts.setAppId(77);
        Air air = new Air(plain, facts);
        byte[] opening = new byte[300]; // two frames
        Arrays.fill(opening, (byte) 'o');

        plain.send(opening, opening.length, 0, 0, 0);
        assertTrue("opening heard", air.runUntil(() -> facts.delivered.size() == 1, 30));
        assertArrayEquals(opening, facts.delivered.get(0));
        facts.send("answer", 0);
        assertTrue("answer heard", air.runUntil(() -> plain.delivered.size() == 1, 10));
        assertEquals("answer", new String(plain.delivered.get(0), StandardCharsets.UTF_8));
        plain.send("more", 0);
        assertTrue("reply heard", air.runUntil(() -> facts.delivered.size() == 2, 10));
        plain.send("bye", 0x2);
        assertTrue("close heard", air.runUntil(() -> facts.delivered.size() == 3, 10));

        assertEquals(3, facts.messageFacts.size());
        Map<String, Object> first = facts.messageFacts.get(0);
        assertEquals(first.toString(), OPENING, first.get("kind"));
        assertEquals(true, first.get("opensConversation"));
        assertEquals(mode, first.get("mode"));
        assertEquals(2, first.get("fragmentCount"));
        assertEquals(77, first.get("appId"));
        assertEquals(1, first.get("conversation"));
        assertEquals(first.get("firstFrameId"), first.get("openingFrameId"));
        Map<String, Object> reply = facts.messageFacts.get(1);
        assertEquals(reply.toString(), REPLY, reply.get("kind"));
        assertEquals(1, reply.get("fragmentCount"));
        assertEquals(1, reply.get("conversation"));
        assertEquals(first.get("openingFrameId"), reply.get("openingFrameId"));
        assertEquals(CLOSING, facts.messageFacts.get(2).get("kind"));
        assertTrue(plain.errors.toString(), plain.errors.isEmpty());
        assertTrue(facts.errors.toString(), facts.errors.isEmpty());
    }

    @Test(timeout = 30000)
    public void messageListenerGetsTheConversationAnErrorEnded() throws Exception {
        Peer plain = Peer.create(mode);
        Peer facts = Peer.createWithFacts(mode);
        plain.setAppId(5);
        facts.setAppId(6);
        plain.send("for someone else", 0);
        assertTrue(facts.hear(plain.lastSound().samples, () -> !facts.errors.isEmpty()));
        assertEquals(1, facts.errorFacts.size());
        Map<String, Object> error = facts.errorFacts.get(0);
        assertEquals(error.toString(), 3, error.get("code"));
        assertEquals(5, error.get("appId"));
        assertEquals(1, error.get("conversation"));
        assertEquals("Invalid appId", facts.errors.get(0).message);
        assertTrue(facts.delivered.isEmpty());
    }
}
