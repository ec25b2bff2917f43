#pragma once

#include <QByteArray>
#include <QString>

// Empty when content is acceptable as a CPU (cpu true) or FPGA image; else a short reason for the user.
QString imageProblem(const QByteArray &content, bool cpu);

// The same judgement on a file or ":/" resource; an oversized file is refused without being read.
QString imageFileProblem(const QString &path, bool cpu);
