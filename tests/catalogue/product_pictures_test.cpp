// The pictures the product rows name are resources of the program, and real
// pictures rather than blank squares.

#include "catalogue/product_catalogue.h"
#include "resources/resource_trees.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QString>

namespace {

QString pathOf(const ProductDefinition &product)
{
    return QString::fromLatin1(product.imagePath.data(), static_cast<qsizetype>(product.imagePath.size()));
}

// A picture a user can recognise: not tiny, partly transparent around the
// drawing, and with more than a handful of colours.
void expectRealPicture(const QString &path)
{
    ASSERT_TRUE(QFile::exists(path)) << qPrintable(path);
    const QImage image(path);
    ASSERT_FALSE(image.isNull()) << qPrintable(path);
    EXPECT_GE(image.width(), 128) << qPrintable(path);
    EXPECT_GE(image.height(), 64) << qPrintable(path);
    QSet<QRgb> colours;
    int opaque = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            opaque += qAlpha(pixel) == 255;
        }
    }
    EXPECT_GT(colours.size(), 50) << qPrintable(path);
    EXPECT_GT(opaque, 0) << qPrintable(path);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << qPrintable(path);
}

std::vector<QString> productPicturePaths()
{
    std::vector<QString> paths;
    for (std::size_t i = 1; i < kProductCount; ++i)
        if (!ProductCatalogue[i].imagePath.empty())
            paths.push_back(pathOf(ProductCatalogue[i]));
    return paths;
}

} // namespace

// Nothing registers the trees here: linking the widgets library is enough.
TEST(ProductPictures, RowPicturesResolveBeforeAnyRegistrationCall)
{
    QSet<QString> distinct;
    for (const QString &path : productPicturePaths()) {
        EXPECT_TRUE(path.startsWith(":/images/")) << qPrintable(path);
        distinct.insert(path);
    }
    EXPECT_EQ(distinct.size(), 23); // with "product1.png", the 24 product pictures
    for (const QString &path : distinct)
        expectRealPicture(path);
    expectRealPicture(":/images/product1.png");
    expectRealPicture(":/images/tonvale_logo.png");
}

// The maker's own products each show their own model: no picture is shared
// by two models (an NQ-M3 never shows the NQ-M2's picture, an R3 never the
// R2's).
TEST(ProductPictures, NoPictureShowsAnotherModel)
{
    const QRegularExpression model(QStringLiteral("\\b(NQ-M\\d|R\\d)\\b"));
    QHash<QString, QSet<QString>> modelsOfPicture;
    for (std::size_t i = 1; i < kProductCount; ++i) {
        const QString name = QString::fromLatin1(ProductCatalogue[i].name.data(),
                                                 static_cast<qsizetype>(ProductCatalogue[i].name.size()));
        // Without a picture of its own a product shows the brand logo.
        if (ProductCatalogue[i].imagePath.empty() ||
            (!name.startsWith(QLatin1String("Tonvale")) && !name.startsWith(QLatin1String("NQ-M"))))
            continue;
        if (const QRegularExpressionMatch match = model.match(name); match.hasMatch())
            modelsOfPicture[pathOf(ProductCatalogue[i])].insert(match.captured(1));
    }
    ASSERT_TRUE(modelsOfPicture.contains(QStringLiteral(":/images/nqm3.most25.png")));
    for (auto it = modelsOfPicture.cbegin(); it != modelsOfPicture.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1)
            << qPrintable(it.key()) << ": " << qPrintable(it.value().values().join(", "));
}

TEST(ProductPictures, FirstRowNamesAPictureTheProgramLacks)
{
    const QString path = pathOf(ProductCatalogue[0]);
    EXPECT_FALSE(path.isEmpty());
    EXPECT_FALSE(QFile::exists(path)) << qPrintable(path);
    EXPECT_TRUE(QImage(path).isNull());
}

TEST(ProductPictures, RegisteringAgainKeepsThePictures)
{
    registerProductPictures();
    registerCommonResources();
    registerProductPictures();
    expectRealPicture(":/images/nq.png");
    expectRealPicture(":/images/tonvale_logo.png");
}
