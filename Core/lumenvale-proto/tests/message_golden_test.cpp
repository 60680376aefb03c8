// One row per case: a message text written by hand, the case it must decode to, and the
// canonical text it must be written back as (keys in byte order, no white space, optional fields
// without a value left out, whole floats as integers). Many rows use the array form of records,
// unknown keys, repeated keys and null optionals, so the canonical text differs from the input.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "lumenvale-proto/src/message.h"

namespace lumenvale::proto {
namespace {

struct GoldenRow {
    std::size_t index;
    std::string_view input;
    std::string_view canonical;  // empty: the input is canonical already
};

constexpr std::string_view same;

const std::vector<GoldenRow> golden_rows =
    {
        {0, R"({"hello":{"protocolVersion":3,"deviceName":"Ana's iPhone","deviceID":"A1B2"}})",
         R"({"hello":{"deviceID":"A1B2","deviceName":"Ana's iPhone","protocolVersion":3}})"},
        {1,
         R"({ "welcome" : { "protocolVersion": 3, "macName": "Studio", "displays": [{"id":1,"name":"Built-in","pixelWidth":2560,"pixelHeight":1600,"isVirtual":false}, [2, "Side", -1920, 1080, true]], "accessExpires": 1700000000.5 } })",
         R"({"welcome":{"accessExpires":1700000000.5,"displays":[{"id":1,"isVirtual":false,"name":"Built-in","pixelHeight":1600,"pixelWidth":2560},{"id":2,"isVirtual":true,"name":"Side","pixelHeight":1080,"pixelWidth":-1920}],"macName":"Studio","protocolVersion":3}})"},
        {2, R"({"pointerMove":{"y":0.5,"x":10}})", R"({"pointerMove":{"x":10,"y":0.5}})"},
        {3, R"({"pointerDelta":{"dx":-3.0,"dy":2.25}})", R"({"pointerDelta":{"dx":-3,"dy":2.25}})"},
        {4, R"({"mouseDown":{"_0":0}})", same},
        {5, R"({"mouseUp":{"_0":255,"_1":9}})", R"({"mouseUp":{"_0":255}})"},
        {6, R"({"scroll":{"dx":0,"dy":-12.5,"momentum":true}})", same},
        {7, R"({"scrollPhased":{"phase":"began","dx":1e2,"dy":-0.0}})",
         R"({"scrollPhased":{"dx":100,"dy":0,"phase":"began"}})"},
        {8, R"({"magnify":{"scale":9007199254740992}})",
         R"({"magnify":{"scale":9007199254740992.0}})"},
        {9, R"({"keyDown":{"keyCode":65535,"modifiers":255}})", same},
        {10, R"({"keyUp":{"modifiers":0,"keyCode":0,"keyCode":36}})",
         R"({"keyUp":{"keyCode":36,"modifiers":0}})"},
        {11, R"({"typeText":{"_0":"a\tb \"q\" \\ \u0001 \u00e9 \/"}})",
         R"({"typeText":{"_0":"a\tb \"q\" \\ \u0001 é /"}})"},
        {12, R"({"action":{"_0":""}})", same},
        {13, R"({"desktopRequest":{"h264":false,"control":true}})",
         R"({"desktopRequest":{"control":true,"h264":false}})"},
        {14, R"({"desktopState":{"mode":"viewing","detail":"1 viewer"}})",
         R"({"desktopState":{"detail":"1 viewer","mode":"viewing"}})"},
        {15, R"({"desktopOffer":{"token":"t0k","display":"Main"}})",
         R"({"desktopOffer":{"display":"Main","token":"t0k"}})"},
        {16, R"({"desktopRedeem":{"token":"t0k"}})", same},
        {17, R"({"desktopReleaseInput":{"anything":[1,2,{"x":null}]}})",
         R"({"desktopReleaseInput":{}})"},
        {18, R"({"selectDisplay":{"id":4294967295}})", same},
        {19, R"({"setQuality":{"_0":"high"}})", same},
        {20, R"({"clipboard":{"_0":"line 1\nline 2"}})", same},
        {21, R"({"fileStart":{"size":18446744073709551615,"name":"photo.heic","id":"f1"}})",
         R"({"fileStart":{"id":"f1","name":"photo.heic","size":18446744073709551615}})"},
        {22, R"({"fileOffer":{"id":"f2","name":"","size":0}})", same},
        {23, R"({"fileOffset":{"offset":65536,"id":"f1"}})",
         R"({"fileOffset":{"id":"f1","offset":65536}})"},
        {24, R"({"fileEnd":{"id":"f1","sha256":"3q2+7w=="}})", same},
        {25, R"({"fileResult":{"id":"f1","savedAs":null,"error":"disk full"}})",
         R"({"fileResult":{"error":"disk full","id":"f1"}})"},
        {26, R"({"fileCancel":{"id":"f1"}})", same},
        {27, R"({"phoneFeatures":{"_0":["video","","video"]}})", same},
        {28, R"({"listSources":{}})", same},
        {29,
         R"({"sources":{"windows":[{"id":7,"app":"Mail","title":"Inbox","width":800,"height":-1}],"displays":[]}})",
         R"({"sources":{"displays":[],"windows":[{"app":"Mail","height":-1,"id":7,"title":"Inbox","width":800}]}})"},
        {30, R"({"selectSource":{"_0":{"window":{"_0":42,"extra":true}}}})",
         R"({"selectSource":{"_0":{"window":{"_0":42}}}})"},
        {31, R"({"captureStatus":{"_0":"paused"}})", same},
        {32,
         R"({"devicePermissions":{"_0":{"control":true,"clipboard":false,"files":true,"privateNetwork":false,"console":false}}})",
         R"({"devicePermissions":{"_0":{"audio":true,"clipboard":false,"console":false,"control":true,"files":true,"privateNetwork":false,"screen":true}}})"},
        {33, R"({"deviceAccessExpires":{"_0":null}})", R"({"deviceAccessExpires":{}})"},
        {34, R"({"deviceAccessExpired":{"_0":12.0}})", R"({"deviceAccessExpired":{"_0":12}})"},
        {35, R"({"privateNetworkRevoked":{}})", same},
        {36, R"({"setAudio":{"enabled":false}})", same},
        {37, R"({"audioFormat":{"sampleRate":48000,"channels":2}})",
         R"({"audioFormat":{"channels":2,"sampleRate":48000}})"},
        {38, R"({"coverScreen":{"_0":true}})", same},
        {39, R"({"macLocked":{"_0":false}})", same},
        {40, R"({"unlock":{"password":"hunter2"}})", same},
        {41, R"({"unlockResult":{"ok":false,"reason":"wrong password"}})", same},
        {42, R"({"restartMac":{}})", same},
        {43, R"({"restartResult":{"reason":null,"ok":true,"needsPassword":false}})",
         R"({"restartResult":{"needsPassword":false,"ok":true}})"},
        {44,
         R"({"prompts":{"_0":[{"id":"p1","app":"Installer","title":"Allow","message":"Type your password","buttons":["Cancel","OK"],"defaultButton":"OK","fields":[{"label":"Password","secure":true}]},["p2","Finder","Hi","Msg",[],null,[["Name",false]]]]}})",
         R"({"prompts":{"_0":[{"app":"Installer","buttons":["Cancel","OK"],"defaultButton":"OK","fields":[{"label":"Password","secure":true}],"id":"p1","message":"Type your password","title":"Allow"},{"app":"Finder","buttons":[],"fields":[{"label":"Name","secure":false}],"id":"p2","message":"Msg","title":"Hi"}]}})"},
        {45, R"({"answerPrompt":{"id":"p1","button":"OK","fields":["secret"]}})",
         R"({"answerPrompt":{"button":"OK","fields":["secret"],"id":"p1"}})"},
        {46, R"({"setSmartClick":{"_0":true}})", same},
        {47, R"({"frontApp":{"name":"Safari","bundleID":"com.example.browser"}})",
         R"({"frontApp":{"bundleID":"com.example.browser","name":"Safari"}})"},
        {48, R"({"createVirtualDisplay":{"width":1920,"height":1080,"moveFrontWindow":true}})",
         R"({"createVirtualDisplay":{"height":1080,"moveFrontWindow":true,"width":1920}})"},
        {49, R"({"pairingConfirmed":{}})", same},
        {50, R"({"redeemInvite":{"secret":"AAEC/w==","id":"inv-1"}})",
         R"({"redeemInvite":{"id":"inv-1","secret":"AAEC/w=="}})"},
        {51, R"({"inviteAccepted":{"id":"inv-1"}})", same},
        {52, R"({"inviteMeshReady":{"id":"inv-1","candidates":["udp 192.0.2.1:51820"]}})",
         R"({"inviteMeshReady":{"candidates":["udp 192.0.2.1:51820"],"id":"inv-1"}})"},
        {53, R"({"requestKeyframe":{}})", same},
        {54,
         R"({"reachability":{"wakeMAC":"","endpoints":[{"host":"192.0.2.7","port":47020,"kind":"lan"},["example.net",65535,"wan"]]}})",
         R"({"reachability":{"endpoints":[{"host":"192.0.2.7","kind":"lan","port":47020},{"host":"example.net","kind":"wan","port":65535}],"wakeMAC":""}})"},
        {55,
         R"({"meshIdentity":{"_0":{"name":"studio","publicKey":"AQID","isLighthouse":true,"endpoint":"192.0.2.1:51820"}}})",
         R"({"meshIdentity":{"_0":{"endpoint":"192.0.2.1:51820","isLighthouse":true,"name":"studio","publicKey":"AQID"}}})"},
        {56, R"({"meshJoin":{"_0":["laptop","",false]}})",
         R"({"meshJoin":{"_0":{"isLighthouse":false,"name":"laptop","publicKey":""}}})"},
        {57,
         R"({"meshPeers":{"_0":[{"name":"a","publicKey":"aGk=","isLighthouse":false,"endpoint":null},["b","aGVsbG8=",true,"198.51.100.2:1"]]}})",
         R"({"meshPeers":{"_0":[{"isLighthouse":false,"name":"a","publicKey":"aGk="},{"endpoint":"198.51.100.2:1","isLighthouse":true,"name":"b","publicKey":"aGVsbG8="}]}})"},
        {58, R"({"trackpadGestures":{"_0":["swipe","off",true,false,true,false,true,false,true]}})",
         R"({"trackpadGestures":{"_0":{"appExposeOnDown":true,"fourFingerHorizontal":"off","fourFingerVertical":false,"pinchForLaunchpad":false,"rightEdgeNotificationCenter":false,"spreadForShowDesktop":true,"threeFingerDrag":true,"threeFingerHorizontal":"swipe","threeFingerVertical":true}}})"},
        {59, R"({"hostFeatures":{"_0":["consoles","files"]}})", same},
        {60, R"({"presenceKey":{"_0":"AA=="}})", same},
        {61, R"({"desktopRelayKey":{"_0":""}})", same},
        {62, R"({"sessionMeshCandidates":{"_0":["a","a",""]}})", same},
        {63, R"({"useVideoDatagrams":{"_0":true}})", same},
        {64, R"({"relayOffer":{"endpoints":["relay.example.net:443"]}})", same},
        {65,
         R"({"relayIntroductions":{"_0":{"relays":[{"identityKey":"AQID","endpoints":["e1"]},["aGk=",[]]],"relayFor":["AA==",""]}}})",
         R"({"relayIntroductions":{"_0":{"relayFor":["AA==",""],"relays":[{"endpoints":["e1"],"identityKey":"AQID"},{"endpoints":[],"identityKey":"aGk="}]}}})"},
        {66, R"({"awayFromHome":{"_0":false}})", same},
        {67, R"({"setAwayFromHome":{"_0":true}})", same},
        {68, R"({"setVideoPaused":{"_0":true}})", same},
        {69, R"({"setCursorVisible":{"_0":false}})", same},
        {70, R"({"consoleList":{"_0":1}})", R"({"consoleList":{}})"},
        {71,
         R"({"consoles":{"_0":[{"id":"c1","title":"PowerShell","started":1700000000},["c2","pwsh",1.5]]}})",
         R"({"consoles":{"_0":[{"id":"c1","started":1700000000,"title":"PowerShell"},{"id":"c2","started":1.5,"title":"pwsh"}]}})"},
        {72, R"({"consoleOpen":{"id":"c1","cols":-1,"rows":24,"received":18446744073709551615}})",
         R"({"consoleOpen":{"cols":-1,"id":"c1","received":18446744073709551615,"rows":24}})"},
        {73, R"({"consoleInput":{"id":"c1","_1":"bHM=","_0":"ignored"}})",
         R"({"consoleInput":{"_1":"bHM=","id":"c1"}})"},
        {74, R"({"consoleResize":{"id":"c1","cols":120,"rows":40}})",
         R"({"consoleResize":{"cols":120,"id":"c1","rows":40}})"},
        {75, R"({"consoleClose":{"id":""}})", same},
        {76, R"({"consoleOutput":{"id":"c1","offset":0,"data":"aGVsbG8="}})",
         R"({"consoleOutput":{"data":"aGVsbG8=","id":"c1","offset":0}})"},
        {77, R"({"consoleEnded":{"id":"c1","status":-1,"reason":"exited"}})",
         R"({"consoleEnded":{"id":"c1","reason":"exited","status":-1}})"},
        {78, R"({"sshSetup":{"authorizedKey":"ssh-ed25519 AAAA"}})", same},
        {79, R"({"sshInfo":{"_0":["ana",true,["ssh-ed25519 KEY"],false,null]}})",
         R"({"sshInfo":{"_0":{"hostKeys":["ssh-ed25519 KEY"],"keyInstalled":false,"remoteLogin":true,"username":"ana"}}})"},
        {80, R"({"watchThumbnails":{"_0":true}})", same},
        {81, R"({"thumbnails":{"_0":[{"displayID":1,"jpeg":"/9j/"},[2,""]]}})",
         R"({"thumbnails":{"_0":[{"displayID":1,"jpeg":"/9j/"},{"displayID":2,"jpeg":""}]}})"},
        {82, R"({"listApps":{"knownIcons":[]}})", same},
        {83,
         R"({"apps":{"_0":[{"bundleID":"com.example.mail","name":"Mail","iconHash":"h1","running":true},["com.example.notes","Notes",null,false]]}})",
         R"({"apps":{"_0":[{"bundleID":"com.example.mail","iconHash":"h1","name":"Mail","running":true},{"bundleID":"com.example.notes","name":"Notes","running":false}]}})"},
        {84, R"({"appIcons":{"_0":[{"png":"iVBORw==","hash":"h1"}]}})",
         R"({"appIcons":{"_0":[{"hash":"h1","png":"iVBORw=="}]}})"},
        {85, R"({"launchApp":{"bundleID":"com.example.mail"}})", same},
        {86, R"({"listMenu":{}})", same},
        {87,
         R"({"menu":{"bundleID":"com.example.mail","items":[{"path":["File","New"],"indexPath":[0,1],"shortcut":"⌘N","enabled":true},[["Edit"],[-1],null,false]]}})", R"({"menu":{"bundleID":"com.example.mail","items":[{"enabled":true,"indexPath":[0,1],"path":["File","New"],"shortcut":"⌘N"},{"enabled":false,"indexPath":[-1],"path":["Edit"]}]}})"},
        {88, R"({"performMenu":{"bundleID":"b","path":["File"],"indexPath":[0,-1]}})",
         R"({"performMenu":{"bundleID":"b","indexPath":[0,-1],"path":["File"]}})"},
        {89, R"({"menuResult":{"ok":true}})", same},
        {90, R"({"runScript":{"id":"s1","kind":"shell","source":"echo hi","timeoutSeconds":2.5}})",
         same},
        {91,
         R"({"scriptResult":{"id":"s1","exitCode":-2147483648,"output":"aGk=","truncated":false,"error":null}})",
         R"({"scriptResult":{"exitCode":-2147483648,"id":"s1","output":"aGk=","truncated":false}})"},
        {92, R"({"ping":{"_0":7,"_1":8}})", R"({"ping":{"_0":7}})"},
        {93, R"({"pong":{"_0":18446744073709551615}})", same},
        {94, R"({"healthStatus":{"local":true,"captureAllowed":false}})",
         R"({"healthStatus":{"captureAllowed":false,"local":true}})"},
        {95, R"({"sessionEndedByOwner":{"reason":"x"}})", R"({"sessionEndedByOwner":{}})"},
        {96,
         R"({"grantedMacs":{"_0":[{"name":"studio","hostKey":"AQID","addresses":["10.0.0.1"],"meshCandidates":[],"ready":true,"grants":["g1"]},["laptop","",[],["c"]]]}})",
         R"({"grantedMacs":{"_0":[{"addresses":["10.0.0.1"],"grants":["g1"],"hostKey":"AQID","meshCandidates":[],"name":"studio","ready":true},{"addresses":[],"hostKey":"","meshCandidates":["c"],"name":"laptop"}]}})"},
        {97, R"({"presentGrant":{"_0":"token"}})", same},
        {98, R"({"notPaired":{"held":true}})", same},
        {99, R"({"goodbye":{}})", same},
};

TEST(MessageGolden, EveryCaseDecodesAndIsWrittenBackCanonically) {
    ASSERT_EQ(golden_rows.size(), wire_case_count);
    for (std::size_t i = 0; i < golden_rows.size(); ++i) {
        const GoldenRow& row = golden_rows[i];
        ASSERT_EQ(row.index, i);
        SCOPED_TRACE(row.input);
        const std::string_view canonical = row.canonical.empty() ? row.input : row.canonical;

        auto message = decode_message(row.input);
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->index(), i);
        EXPECT_EQ(message_name(*message), wire_case_names[i]);
        EXPECT_EQ(encode_message(*message), canonical);

        // The canonical text reads back to the same message, and a parsed value reads the same
        // through both value decoders.
        auto again = decode_message(canonical);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(*again == *message);
        auto parsed = json::parse(row.input);
        ASSERT_TRUE(parsed);
        auto from_value = decode_message_value(json::Value(*parsed));
        ASSERT_TRUE(from_value) << from_value.error().text();
        EXPECT_TRUE(*from_value == *message);
        EXPECT_EQ(message_to_json_value(*message), *json::parse(canonical));
    }
}

TEST(MessageGolden, CaseNamesInIndexOrder) {
    const std::vector<std::string_view> expected = {"hello",
                                                    "welcome",
                                                    "pointerMove",
                                                    "pointerDelta",
                                                    "mouseDown",
                                                    "mouseUp",
                                                    "scroll",
                                                    "scrollPhased",
                                                    "magnify",
                                                    "keyDown",
                                                    "keyUp",
                                                    "typeText",
                                                    "action",
                                                    "desktopRequest",
                                                    "desktopState",
                                                    "desktopOffer",
                                                    "desktopRedeem",
                                                    "desktopReleaseInput",
                                                    "selectDisplay",
                                                    "setQuality",
                                                    "clipboard",
                                                    "fileStart",
                                                    "fileOffer",
                                                    "fileOffset",
                                                    "fileEnd",
                                                    "fileResult",
                                                    "fileCancel",
                                                    "phoneFeatures",
                                                    "listSources",
                                                    "sources",
                                                    "selectSource",
                                                    "captureStatus",
                                                    "devicePermissions",
                                                    "deviceAccessExpires",
                                                    "deviceAccessExpired",
                                                    "privateNetworkRevoked",
                                                    "setAudio",
                                                    "audioFormat",
                                                    "coverScreen",
                                                    "macLocked",
                                                    "unlock",
                                                    "unlockResult",
                                                    "restartMac",
                                                    "restartResult",
                                                    "prompts",
                                                    "answerPrompt",
                                                    "setSmartClick",
                                                    "frontApp",
                                                    "createVirtualDisplay",
                                                    "pairingConfirmed",
                                                    "redeemInvite",
                                                    "inviteAccepted",
                                                    "inviteMeshReady",
                                                    "requestKeyframe",
                                                    "reachability",
                                                    "meshIdentity",
                                                    "meshJoin",
                                                    "meshPeers",
                                                    "trackpadGestures",
                                                    "hostFeatures",
                                                    "presenceKey",
                                                    "desktopRelayKey",
                                                    "sessionMeshCandidates",
                                                    "useVideoDatagrams",
                                                    "relayOffer",
                                                    "relayIntroductions",
                                                    "awayFromHome",
                                                    "setAwayFromHome",
                                                    "setVideoPaused",
                                                    "setCursorVisible",
                                                    "consoleList",
                                                    "consoles",
                                                    "consoleOpen",
                                                    "consoleInput",
                                                    "consoleResize",
                                                    "consoleClose",
                                                    "consoleOutput",
                                                    "consoleEnded",
                                                    "sshSetup",
                                                    "sshInfo",
                                                    "watchThumbnails",
                                                    "thumbnails",
                                                    "listApps",
                                                    "apps",
                                                    "appIcons",
                                                    "launchApp",
                                                    "listMenu",
                                                    "menu",
                                                    "performMenu",
                                                    "menuResult",
                                                    "runScript",
                                                    "scriptResult",
                                                    "ping",
                                                    "pong",
                                                    "healthStatus",
                                                    "sessionEndedByOwner",
                                                    "grantedMacs",
                                                    "presentGrant",
                                                    "notPaired",
                                                    "goodbye"};
    ASSERT_EQ(expected.size(), wire_case_count);
    for (std::size_t i = 0; i < wire_case_count; ++i) {
        EXPECT_EQ(wire_case_names[i], expected[i]) << i;
        auto index = match_wire_case_name(expected[i]);
        ASSERT_TRUE(index);
        EXPECT_EQ(*index, i);
    }
}

// The decoded values of a representative set of golden rows, field by field.
WireMessage decoded_row(std::size_t index) {
    auto message = decode_message(golden_rows.at(index).input);
    EXPECT_TRUE(message) << message.error();
    return message ? *message : WireMessage{};
}

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(MessageGolden, DecodedFieldsOfGreetingAndInput) {
    EXPECT_EQ(decoded_row(0).get<cases::Hello>(), (cases::Hello{3, "Ana's iPhone", "A1B2"}));

    const auto welcome = decoded_row(1).get<cases::Welcome>();
    EXPECT_EQ(welcome.protocol_version, 3);
    EXPECT_EQ(welcome.mac_name, "Studio");
    ASSERT_EQ(welcome.displays.size(), 2u);
    EXPECT_EQ(welcome.displays[0], (DisplayInfo{1, "Built-in", 2560, 1600, false}));
    EXPECT_EQ(welcome.displays[1], (DisplayInfo{2, "Side", -1920, 1080, true}));
    EXPECT_EQ(welcome.access_expires, 1700000000.5);

    EXPECT_EQ(decoded_row(2).get<cases::PointerMove>(), (cases::PointerMove{10.0, 0.5}));
    EXPECT_EQ(decoded_row(5).get<cases::MouseUp>().value, 255);
    const auto phased = decoded_row(7).get<cases::ScrollPhased>();
    EXPECT_EQ(phased.dx, 100.0);
    EXPECT_EQ(phased.phase, "began");
    EXPECT_EQ(decoded_row(8).get<cases::Magnify>().scale, 9007199254740992.0);
    EXPECT_EQ(decoded_row(10).get<cases::KeyUp>(), (cases::KeyUp{36, 0}));
    EXPECT_EQ(decoded_row(11).get<cases::TypeText>().value, "a\tb \"q\" \\ \x01 \xc3\xa9 /");
}

TEST(MessageGolden, DecodedFieldsOfFilesSourcesAndAccess) {
    EXPECT_EQ(decoded_row(21).get<cases::FileStart>(),
              (cases::FileStart{"f1", "photo.heic", 18446744073709551615u}));
    EXPECT_EQ(decoded_row(24).get<cases::FileEnd>().sha256, bytes({0xde, 0xad, 0xbe, 0xef}));
    const auto result = decoded_row(25).get<cases::FileResult>();
    EXPECT_EQ(result.saved_as, std::nullopt);
    EXPECT_EQ(result.error, "disk full");
    EXPECT_EQ(decoded_row(30).get<cases::SelectSource>().value,
              (StreamSource{StreamSource::Alternative::window, 42}));
    EXPECT_EQ(decoded_row(32).get<cases::DevicePermissions>().value,
              (DevicePermissions{.screen = true,
                                 .audio = true,
                                 .control = true,
                                 .clipboard = false,
                                 .files = true,
                                 .private_network = false,
                                 .console = false}));
    EXPECT_EQ(decoded_row(33).get<cases::DeviceAccessExpires>().value, std::nullopt);
    EXPECT_EQ(decoded_row(37).get<cases::AudioFormat>(), (cases::AudioFormat{48000.0, 2}));

    const auto prompts = decoded_row(44).get<cases::Prompts>().value;
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].default_button, "OK");
    EXPECT_EQ(prompts[0].fields, (std::vector<PromptField>{{"Password", true}}));
    EXPECT_EQ(prompts[1],
              (MacPrompt{"p2", "Finder", "Hi", "Msg", {}, std::nullopt, {{"Name", false}}}));
}

TEST(MessageGolden, DecodedFieldsOfMeshAndRelay) {
    EXPECT_EQ(decoded_row(50).get<cases::RedeemInvite>().secret, bytes({0, 1, 2, 0xff}));
    const auto reach = decoded_row(54).get<cases::Reachability>();
    EXPECT_EQ(reach.endpoints, (std::vector<ReachableEndpoint>{{"192.0.2.7", 47020, "lan"},
                                                               {"example.net", 65535, "wan"}}));
    EXPECT_EQ(reach.wake_mac, "");
    EXPECT_EQ(decoded_row(56).get<cases::MeshJoin>().value,
              (MeshPeer{"laptop", {}, false, std::nullopt}));
    const auto peers = decoded_row(57).get<cases::MeshPeers>().value;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], (MeshPeer{"a", bytes({'h', 'i'}), false, std::nullopt}));
    EXPECT_EQ(peers[1].endpoint, "198.51.100.2:1");
    const auto gestures = decoded_row(58).get<cases::TrackpadGestures>().value;
    EXPECT_EQ(gestures.three_finger_horizontal, "swipe");
    EXPECT_EQ(gestures.four_finger_horizontal, "off");
    EXPECT_TRUE(gestures.three_finger_vertical);
    EXPECT_FALSE(gestures.four_finger_vertical);
    EXPECT_TRUE(gestures.app_expose_on_down);
    EXPECT_FALSE(gestures.pinch_for_launchpad);
    EXPECT_TRUE(gestures.spread_for_show_desktop);
    EXPECT_FALSE(gestures.right_edge_notification_center);
    EXPECT_TRUE(gestures.three_finger_drag);
    const auto intro = decoded_row(65).get<cases::RelayIntroductions>().value;
    EXPECT_EQ(intro.relays,
              (std::vector<RelayMac>{{bytes({1, 2, 3}), {"e1"}}, {bytes({'h', 'i'}), {}}}));
    EXPECT_EQ(intro.relay_for, (std::vector<Bytes>{bytes({0}), {}}));
    const auto consoles = decoded_row(71).get<cases::Consoles>().value;
    EXPECT_EQ(consoles,
              (std::vector<ConsoleInfo>{{"c1", "PowerShell", 1700000000.0}, {"c2", "pwsh", 1.5}}));
}

TEST(MessageGolden, DecodedFieldsOfConsolesAppsAndHealth) {
    EXPECT_EQ(decoded_row(72).get<cases::ConsoleOpen>(),
              (cases::ConsoleOpen{"c1", -1, 24, 18446744073709551615u}));
    EXPECT_EQ(decoded_row(73).get<cases::ConsoleInput>(),
              (cases::ConsoleInput{"c1", bytes({'l', 's'})}));
    EXPECT_EQ(decoded_row(77).get<cases::ConsoleEnded>(),
              (cases::ConsoleEnded{"c1", -1, "exited"}));
    EXPECT_EQ(decoded_row(79).get<cases::SshInfo>().value,
              (SshInfo{"ana", true, {"ssh-ed25519 KEY"}, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(decoded_row(81).get<cases::Thumbnails>().value,
              (std::vector<SourceThumbnail>{{1, bytes({0xff, 0xd8, 0xff})}, {2, {}}}));
    EXPECT_EQ(decoded_row(83).get<cases::Apps>().value,
              (std::vector<MacApp>{{"com.example.mail", "Mail", "h1", true},
                                   {"com.example.notes", "Notes", std::nullopt, false}}));
    const auto menu = decoded_row(87).get<cases::Menu>();
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0], (MenuEntry{{"File", "New"}, {0, 1}, "\xe2\x8c\x98N", true}));
    EXPECT_EQ(menu.items[1], (MenuEntry{{"Edit"}, {-1}, std::nullopt, false}));
    EXPECT_EQ(decoded_row(90).get<cases::RunScript>().timeout_seconds, 2.5);
    EXPECT_EQ(decoded_row(91).get<cases::ScriptResult>(),
              (cases::ScriptResult{"s1", -2147483648, bytes({'h', 'i'}), false, std::nullopt}));
    EXPECT_EQ(decoded_row(92).get<cases::Ping>().value, 7u);
    const auto macs = decoded_row(96).get<cases::GrantedMacs>().value;
    ASSERT_EQ(macs.size(), 2u);
    EXPECT_EQ(
        macs[0],
        (GrantedMac{
            "studio", bytes({1, 2, 3}), {"10.0.0.1"}, {}, true, std::vector<std::string>{"g1"}}));
    EXPECT_EQ(macs[1], (GrantedMac{"laptop", {}, {}, {"c"}, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace lumenvale::proto
