#include "diagnostics/synthetic_picture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>
#include <array>
#include <string>

namespace rh {

namespace {

// Noto Sans CJK SC carries both the Chinese and the Latin text of the picture.
constexpr const char* fontFamily = "Noto Sans CJK SC";

QColor rgb(double red, double green, double blue) {
    return QColor::fromRgbF(red, green, blue);
}
QColor grey(double level) {
    return rgb(level, level, level);
}
QColor amber() {
    return rgb(0.94, 0.73, 0.34);
}

// One line of text whose baseline starts at (x, y), sizes in pixels.
void line(QPainter& painter, const char* utf8, int size, const QColor& colour, double x, double y) {
    QFont font(QString::fromLatin1(fontFamily));
    font.setPixelSize(size);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QPointF(x, y), QString::fromUtf8(utf8));
}

}  // namespace

// The off-screen application that exists while the picture is drawn, when the process had none.
struct SyntheticPicture::Application {
    Application() {
        if (QCoreApplication::instance() != nullptr) return;
        for (std::size_t i = 0; i < arguments.size(); ++i) argv[i] = arguments[i].data();
        // Off-screen whatever QT_QPA_PLATFORM says: the fixture runs without a display.
        application = std::make_unique<QGuiApplication>(argc, argv.data());
    }

    std::array<std::string, 3> arguments = {"remote-host", "-platform", "offscreen"};
    std::array<char*, 4> argv{};
    int argc = static_cast<int>(arguments.size());
    std::unique_ptr<QGuiApplication> application;
};

SyntheticPicture::SyntheticPicture() : application_(std::make_unique<Application>()) {}

SyntheticPicture::~SyntheticPicture() = default;

bool SyntheticPicture::draw(PixelBuffer& buffer, int index, int count) {
    // Fonts need a GUI application; a plain core application cannot draw text.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    const int width = buffer.width;
    const int height = buffer.height;
    if (width <= 0 || height <= 0 || buffer.stride < width * 4 ||
        buffer.bytes.size() < static_cast<std::size_t>(buffer.stride) * static_cast<std::size_t>(height)) {
        return false;
    }
    // Premultiplied ARGB32 is B, G, R, A in memory on little-endian machines: the buffer's order.
    QImage image(buffer.bytes.data(), width, height, buffer.stride, QImage::Format_ARGB32_Premultiplied);
    QPainter painter;
    if (!painter.begin(&image)) return false;
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    painter.fillRect(QRectF(0, 0, width, height), rgb(0.055, 0.07, 0.09));

    QPainterPath grid;
    for (int x = 0; x <= width; x += 120) {
        grid.moveTo(x, 0);
        grid.lineTo(x, height);
    }
    for (int y = 0; y <= height; y += 90) {
        grid.moveTo(0, y);
        grid.lineTo(width, y);
    }
    painter.strokePath(grid, QPen(grey(0.22), 1.0, Qt::SolidLine, Qt::FlatCap));

    line(painter, "SYNTHETIC · NO DESKTOP · 1920×1080", 40, amber(), 48, 80);
    line(painter, "岚舟澄屿远程中心 · 合成高清测试画面", 28, grey(0.93), 48, 132);
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 9; ++row) {
            const double x = 48 + 620 * column;
            line(painter, "清晰度检查：中文小字 0123456789", 16 + 4 * column, grey(0.93), x, 224 + 76 * row);
            line(painter, "HD grid · English AaBb · 1920 × 1080", 14 + 3 * column, grey(0.93), x,
                 254 + 76 * row);
        }
    }
    const std::string footer = "Generated pixels only · no screen capture · frame " +
                               std::to_string(index + 1) + "/" + std::to_string(count);
    line(painter, footer.c_str(), 20, amber(), 48, 1000);

    // The marker walks five steps of 75 pixels to the right and back over ten frames.
    const int step = index % 10;
    const int k = step <= 5 ? step : 10 - step;
    painter.setPen(Qt::NoPen);
    painter.setBrush(amber());
    painter.drawEllipse(QRectF(1420 + 75 * k, 960, 36, 36));
    return painter.end();
}

}  // namespace rh
