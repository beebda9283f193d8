// Starts the chat-completion imitation by hand: prints its base address and serves well-behaved answers,
// each held for the optional number of milliseconds given as the first argument, until stdin closes.
#include <iostream>
#include <string>

#include "tests/imitations/ai_chat/ai_chat_imitation.h"

int main(int argc, char** argv) {
    qv::testing::AiChatImitation imitation;
    if (argc > 1) imitation.set_delay(std::chrono::milliseconds(std::stoi(argv[1])));
    std::cout << imitation.base_url() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
