/*
 * Sorts the arguments in one pass: options take effect as they are met, while file names are
 * collected and checked only after the loop. Options may therefore stand before, between or after
 * the files, and a bad option is reported ahead of a wrong file count.
 */
#include "modelOptions.h"

#include "common/toolOptions.h"

#include <set>

namespace model
{

ModelOptions parseModelOptions(const std::vector<std::string>& arguments)
{
    using render::BadInput;
    ModelOptions options;
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& argument = arguments[i];
        // Only a leading "--" marks an option, so "-x" counts as a file name.
        if (argument.rfind("--", 0) != 0)
        {
            files.push_back(argument);
            continue;
        }
        if (argument != "--fast-tanh" && argument != "--normalise" && argument != "--block")
            throw BadInput("unknown option \"" + argument + "\"");
        if (!seen.insert(argument).second)
            throw BadInput(argument + " given twice");
        // Past the two flags only --block is left; ++i consumes its value, which would otherwise
        // be taken for a file name.
        if (argument == "--fast-tanh")
            options.fastTanh = true;
        else if (argument == "--normalise")
            options.normalise = true;
        else if (i + 1 >= arguments.size())
            throw BadInput(argument + " needs a value");
        else
            options.blockSize = render::parseNumber(argument, arguments[++i], 1, render::maxBlockSize);
    }
    if (files.size() != 3)
        throw BadInput("expected MODEL IN.wav OUT.wav, got " + std::to_string(files.size()) + " file names");
    for (const auto& file : files)
        if (file.empty())
            throw BadInput("an empty file name");
    options.model = files[0];
    options.input = files[1];
    options.output = files[2];
    return options;
}

} // namespace model
